// SPDX-License-Identifier: GPL-3.0-or-later
// The removal rule's second half: a held item may hold less than the journal
// says was copied, never more or other. (`matches`, the first half, has its
// table in manifest_test.cc beside the reads it judges.)

#include "engine/manifest_compare.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace larkferry {
namespace {

// SHA-256 of no bytes and of the bytes "abc". Nothing is hashed here: coveredBy is given finished
// manifests and compares their values.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

ItemContent file(std::int64_t size, const std::string& digest) {
  ItemContent content;
  content.kind = EntryKind::file;
  content.size = size;
  content.digest = digest;
  return content;
}

ItemContent folder() {
  ItemContent content;
  content.kind = EntryKind::directory;
  return content;
}

ItemContent link(const std::string& target) {
  ItemContent content;
  content.kind = EntryKind::link;
  content.link = target;
  return content;
}

// Keys are paths relative to the item, and the empty key is the item itself. There is a file, a
// link, and a subfolder with a file in it, so that rows can remove or alter one of each.
const ContentManifest kJournaled = {
    {"", folder()},    {"a", file(3, kAbcDigest)},       {"l", link("a")},
    {"sub", folder()}, {"sub/b", file(0, kEmptyDigest)},
};

struct CoveredCase {
  const char* name;
  std::function<void(ContentManifest&)> held;  // the change from the journal's manifest
  bool covered;
};

// GoogleTest finds this by argument-dependent lookup, and PrintToStringParamName turns its output
// into the test's name. Row names must therefore be unique and hold only letters, digits and
// underscores.
void PrintTo(const CoveredCase& row, std::ostream* out) {
  *out << row.name;
}

class CoveredByTest : public ::testing::TestWithParam<CoveredCase> {};

// Each row changes its own copy, and the held item is the first argument. The order matters: with
// the two swapped, a missing file would count as an extra one.
TEST_P(CoveredByTest, HeldItemAgainstTheJournal) {
  ContentManifest held = kJournaled;
  GetParam().held(held);
  EXPECT_EQ(coveredBy(held, kJournaled), GetParam().covered);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CoveredByTest,
    ::testing::Values(
        CoveredCase{.name = "Equal", .held = [](ContentManifest&) {}, .covered = true},
        CoveredCase{.name = "AFileAlreadyRemoved",
                    .held = [](ContentManifest& m) { m.erase("sub/b"); },
                    .covered = true},
        CoveredCase{.name = "OnlyTheRootLeft",
                    .held =
                        [](ContentManifest& m) {
                          // Assigning replaces the whole map, so only the entry for the item
                          // itself remains.
                          m = {{"", folder()}};
                        },
                    .covered = true},
        CoveredCase{
            .name = "Nothing", .held = [](ContentManifest& m) { m.clear(); }, .covered = true},
        CoveredCase{.name = "AnExtraFile",
                    .held = [](ContentManifest& m) { m["new"] = file(1, kEmptyDigest); },
                    .covered = false},
        // Unlike `matches`, no "._" companion is forgiven: the held item is local.
        CoveredCase{.name = "AnExtraDotUnderscoreFile",
                    .held = [](ContentManifest& m) { m["._a"] = file(4, kEmptyDigest); },
                    .covered = false},
        CoveredCase{.name = "AChangedDigest",
                    .held = [](ContentManifest& m) { m["a"].digest = std::string(64, '0'); },
                    .covered = false},
        CoveredCase{.name = "AChangedSize",
                    .held = [](ContentManifest& m) { m["a"].size = 4; },
                    .covered = false},
        CoveredCase{.name = "AChangedLinkText",
                    .held = [](ContentManifest& m) { m["l"].link = "./a"; },
                    .covered = false},
        CoveredCase{.name = "AFolderNowALink",
                    .held = [](ContentManifest& m) { m["sub"] = link(""); },
                    .covered = false},
        CoveredCase{.name = "AForkAdded",
                    .held =
                        [](ContentManifest& m) {
                          // An empty fork still differs from having none: the digest and size are
                          // set here and unset in the journal's entry, so the row is not covered
                          // even though no bytes were added.
                          m["a"].resourceForkDigest = kEmptyDigest;
                          m["a"].resourceForkSize = 0;
                        },
                    .covered = false}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace larkferry
