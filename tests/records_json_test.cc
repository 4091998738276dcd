// SPDX-License-Identifier: GPL-3.0-or-later
// The records as the state files hold them: the JSON encoding both ways, the
// validity of a journal's receipts and the summary's text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "records/json_codec.h"
#include "records/transfer_receipt.h"
#include "records/transfer_summary.h"
#include "support/files.h"
#include "support/record_printers.h"
#include "support/sample_records.h"

namespace larkferry {
namespace {

using nlohmann::json;

// The path starts from the source directory given by the build, so the tests do not depend on the
// directory they are run from.
std::string fixtureText(const char* name) {
  return test::readFile(std::string(LARKFERRY_SOURCE_DIR) + "/tests/fixtures/" + name);
}

// Changes the first occurrence only. If the text sought is gone, say after an edit of the fixture,
// the test fails with that reason instead of with an exception from replace.
std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "\"" << from << "\" is not in the text";
    return text;
  }
  return text.replace(at, from.size(), to);
}

// ---- Layout -------------------------------------------------------------------

TEST(RecordsJson, JournalIsWrittenSortedAndIndentedAsTheFixture) {
  // A comparison of whole texts: member order, indentation and the final newline all count.
  EXPECT_EQ(encode(test::fixtureJournal()), fixtureText("journal-one-receipt.json"));
}

TEST(RecordsJson, JournalFixtureReadsBackToTheSameValue) {
  // Compares values where the test above compares text, so the two together tie the fixture to the
  // record in both directions.
  EXPECT_EQ(decode<TransferJournal>(fixtureText("journal-one-receipt.json")),
            test::fixtureJournal());
}

// Words of a later release: a kind or a phase this one does not know reads as
// unknown and is written back as it was read, by both writers.
TEST(RecordsJson, UnknownKindsAndPhasesAreWrittenBackAsRead) {
  std::string text = fixtureText("journal-one-receipt.json");
  for (const auto& [from, to] :
       {std::pair{"\"kind\": \"link\"", "\"kind\": \"fifo\""},
        std::pair{"\"phase\": \"verified\"", "\"phase\": \"completed\""}}) {
    text.replace(text.find(from), std::string_view(from).size(), to);
  }
  const TransferJournal journal = decode<TransferJournal>(text);
  const TransferReceipt& receipt = journal.receipts.at(0);
  EXPECT_EQ(receipt.contents.at("link").kind, EntryKind::unknown);
  EXPECT_EQ(receipt.contents.at("link").unknownKind, "fifo");
  EXPECT_EQ(receipt.phase, Phase::unknown);
  EXPECT_EQ(receipt.unknownPhase, "completed");
  EXPECT_FALSE(receipt.isValid());
  EXPECT_EQ(encode(journal), text);
  EXPECT_EQ(encodePretty(toJson(journal)), text);
}

// The journal is written straight from its records, not through a document;
// the bytes must be the document's, whatever the records hold.
TEST(RecordsJson, JournalTextIsTheDocumentsTextForEveryShapeOfRecord) {
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  const auto receipt = [](std::function<void(TransferReceipt&)> change) {
    TransferReceipt made = test::fileReceipt(test::numberedId(7), Phase::holding);
    change(made);
    return TransferJournal{1, {made}};
  };
  const std::vector<std::pair<const char*, TransferJournal>> cases = {
      {"no receipts", TransferJournal{}},
      {"the fixture", test::fixtureJournal()},
      {"empty maps and texts", receipt([](TransferReceipt& r) {
         r.identities.clear();
         r.contents.clear();
         r.name.clear();
         r.destination = {};
       })},
      {"every character a string escapes, and some it keeps", receipt([](TransferReceipt& r) {
         r.name = std::string("q\"b\\s\b\f\n\r\t\x01\x1f\x7f end") +
                  " \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
         r.contents[r.name] = ItemContent{EntryKind::link, 0, "", "../\"x\"\\y\x02", {}, {}};
         r.identities[std::string(1, '\0') + "nul"] = ItemIdentity{};
       })},
      {"numbers at the edges of their widths",
       [&] {
         TransferJournal journal = receipt([&](TransferReceipt& r) {
           r.identities[""] = ItemIdentity{
               kMin64, std::numeric_limits<std::uint64_t>::max(), 0xFFFF, kMax64, kMin64,
               -1,     std::numeric_limits<std::uint32_t>::max()};
           r.contents[""].size = kMax64;
         });
         journal.version = kMin64;
         return journal;
       }()},
      {"resource forks, a publication with and without its entry",
       [&] {
         TransferJournal journal = receipt([](TransferReceipt& r) {
           r.contents[""].resourceForkDigest = std::string(64, 'f');
           r.contents[""].resourceForkSize = 0;
           r.publication = PublicationStart{"report 2.pdf", {}};
         });
         TransferReceipt second = test::fileReceipt(test::numberedId(8), Phase::complete);
         second.publication =
             PublicationStart{"x", CreatedEntry{-3, 1ULL << 63, EntryKind::directory}};
         second.contents[""].resourceForkSize = -1;
         journal.receipts.push_back(second);
         journal.version = kMax64;
         return journal;
       }()},
  };
  for (const auto& [what, journal] : cases) {
    EXPECT_EQ(encode(journal), encodePretty(toJson(journal))) << what;
    EXPECT_EQ(decode<TransferJournal>(encode(journal)), journal) << what;
  }
}

TEST(RecordsJson, JournalWithTextThatIsNotUTF8IsRefusedAsADocumentRefusesIt) {
  for (const std::string bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    TransferJournal journal{1, {test::fileReceipt(test::numberedId(1), Phase::holding)}};
    journal.receipts[0].contents[""].link = bad;
    std::string expected;
    try {
      encodePretty(toJson(journal));
      ADD_FAILURE() << "the document took it";
    } catch (const json::exception& error) {
      expected = error.what();
    }
    try {
      encode(journal);
      ADD_FAILURE() << "written: " << json(bad).dump(-1, ' ', true, json::error_handler_t::replace);
    } catch (const json::exception& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

// One writer, the journals an engine writes one after another: every text
// must be the journal's own, whatever changed since the last one.
TEST(RecordsJson, AJournalWriterWritesEachJournalAsItIsNow) {
  const TransferReceipt a = test::fileReceipt(test::numberedId(1), Phase::holding, "a.pdf");
  const TransferReceipt b = test::fileReceipt(test::numberedId(2), Phase::complete, "b.pdf");
  TransferReceipt aFinished = a;
  aFinished.phase = Phase::complete;
  TransferReceipt aOtherDigest = aFinished;  // the same id and phase, one byte else
  aOtherDigest.contents[""].digest.back() = '0';
  TransferReceipt bRenamed = b;
  bRenamed.name = "c.pdf";
  TransferReceipt notUTF8 = b;
  notUTF8.name = "\xFF";
  const TransferReceipt blank{};  // all empty, like a receipt moved from

  const std::vector<std::pair<const char*, TransferJournal>> steps = {
      {"empty", TransferJournal{}},
      {"one receipt", TransferJournal{1, {a}}},
      {"the same again", TransferJournal{1, {a}}},
      {"its phase changed", TransferJournal{1, {aFinished}}},
      {"a digest changed, nothing else", TransferJournal{1, {aOtherDigest}}},
      {"another added, the order turned", TransferJournal{1, {b, aOtherDigest}}},
      {"the first removed, the version changed", TransferJournal{7, {b}}},
      {"a name changed", TransferJournal{7, {bRenamed}}},
      {"two receipts with one id", TransferJournal{7, {b, bRenamed, b}}},
      {"back to one", TransferJournal{7, {bRenamed}}},
      {"not UTF-8", TransferJournal{7, {bRenamed, notUTF8}}},
      {"after the refusal", TransferJournal{7, {bRenamed}}},
      {"a blank receipt", TransferJournal{7, {blank, bRenamed}}},
      {"the blank receipt, then one not UTF-8", TransferJournal{7, {blank, notUTF8}}},
      {"the blank receipt after that refusal", TransferJournal{7, {blank}}},
  };
  JournalWriter writer;
  for (const auto& [what, journal] : steps) {
    std::string expected;
    try {
      expected = encode(journal);
    } catch (const json::exception& error) {
      expected = std::string("refused: ") + error.what();
    }
    std::string written;
    try {
      written = writer.encode(journal);
    } catch (const json::exception& error) {
      written = std::string("refused: ") + error.what();
    }
    EXPECT_EQ(written, expected) << what;
  }
}

TEST(RecordsJson, SettingsAndArrivalsAreWrittenSortedAndIndented) {
  // The record lists path first and fileSystem last; the text below has them in alphabetical
  // order.
  const NASDestination destination{"/srv/nas/Downloads", "/srv/nas", "//nas/share", "smbfs"};
  EXPECT_EQ(encode(destination),
            "{\n"
            "  \"fileSystem\": \"smbfs\",\n"
            "  \"mountPoint\": \"/srv/nas\",\n"
            "  \"mountSource\": \"//nas/share\",\n"
            "  \"path\": \"/srv/nas/Downloads\"\n"
            "}\n");

  // Keys sort by byte value, so "Archive.zip" comes before "report.pdf" because capitals precede
  // small letters. The whole number -3 is written as -3.0, since the field is a floating-point
  // one.
  const ArrivalMap arrivals = {
      {"report.pdf", ArrivalObservation{std::string(64, 'a'), Instant{0.25}}},
      {"Archive.zip", ArrivalObservation{std::string(64, 'b'), Instant{-3}}},
  };
  EXPECT_EQ(encode(arrivals),
            "{\n"
            "  \"Archive.zip\": {\n"
            "    \"fingerprint\": \"" +
                std::string(64, 'b') +
                "\",\n"
                "    \"since\": -3.0\n"
                "  },\n"
                "  \"report.pdf\": {\n"
                "    \"fingerprint\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "    \"since\": 0.25\n"
                "  }\n"
                "}\n");
}

TEST(RecordsJson, ReadersAcceptAnyLayoutAndMemberOrder) {
  // Spaces before commas and colons, a line break with a tab, and members that are not sorted:
  // none of this is what encode writes, yet it is valid JSON.
  const std::string text =
      "{\"path\":\"/srv/nas/Downloads\" ,\n\t\"fileSystem\" : \"smbfs\",\"mountSource\":"
      "\"//nas/share\",   \"mountPoint\":\"/srv/nas\"}";
  // The outer parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ(decode<NASDestination>(text),
            (NASDestination{"/srv/nas/Downloads", "/srv/nas", "//nas/share", "smbfs"}));
}

// ---- Round trips ---------------------------------------------------------------

TEST(RecordsJson, IdentityFieldsRoundTripAtTheEdgesOfTheirWidths) {
  constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin64 = std::numeric_limits<std::int64_t>::min();
  // 2^63 is the first inode that does not fit a signed 64-bit number, and 2^63 + 1 cannot be held
  // by a double, so a detour through either type would show. The modes are those of a file, a
  // directory and a symbolic link, with 0xFFFF as the widest value.
  const std::vector<ItemIdentity> cases = {
      {0, 0, 0, 0, 0, 0, 0},
      {1, (1ULL << 63), 0100644, 1, 1, 1, 0},
      {2, (1ULL << 63) + 1, 040755, 2, 2, 2, 0},
      {-1, std::numeric_limits<std::uint64_t>::max(), 0xFFFF, kMax64, kMax64, 999'999'999,
       std::numeric_limits<std::uint32_t>::max()},
      {kMin64, 42, 0120777, 0, kMin64, -1, 0},
  };
  for (const ItemIdentity& identity : cases) {
    EXPECT_EQ(decode<ItemIdentity>(encode(identity)), identity);
  }
}

TEST(RecordsJson, AbsentResourceForkIsLeftOutAndReadsBackAbsent) {
  const ItemContent plain{EntryKind::file, 5, std::string(64, 'c'), "", {}, {}};
  const std::string text = encode(plain);
  EXPECT_EQ(text.find("resourceFork"), std::string::npos) << text;
  EXPECT_EQ(decode<ItemContent>(text), plain);

  const ItemContent forked{EntryKind::file, 5, std::string(64, 'c'), "", std::string(64, 'd'), 0};
  EXPECT_EQ(decode<ItemContent>(encode(forked)), forked);
}

TEST(RecordsJson, NullResourceForkMembersReadAsAbsent) {
  const auto content = decode<ItemContent>(
      R"({"kind":"link","size":0,"digest":"","link":"x","resourceForkDigest":null,)"
      R"("resourceForkSize":null})");
  EXPECT_EQ(content, (ItemContent{EntryKind::link, 0, "", "x", {}, {}}));
}

TEST(RecordsJson, SinceRoundTripsExactlyAsSecondsSince2001) {
  // Values that a shortened decimal would alter: 0.1 and 1/3 have no exact binary form, and
  // nextafter gives the direct neighbour of a whole number. The last one lies a microsecond before
  // the Unix epoch, which is -978'307'200 on this scale.
  const std::vector<double> cases = {0.0,
                                     0.1,
                                     -1.5,
                                     1e-7,
                                     786'000'000.123456789,
                                     std::nextafter(786'000'000.0, 1e12),
                                     1.0 / 3.0,
                                     -978'307'200.000001};
  for (const double seconds : cases) {
    const ArrivalMap written = {
        {"item", ArrivalObservation{std::string(64, 'e'), Instant{seconds}}}};
    const auto read = decode<ArrivalMap>(encode(written));
    // Stops the test here if the item is missing, because at() below would throw instead of
    // reporting it.
    ASSERT_EQ(read.size(), 1u);
    const double back = read.at("item").since.sinceReference;
    // Compares the bytes, not the values: the number must come back with the same bits, and ==
    // would not tell 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(&back, &seconds, sizeof back), 0) << seconds << " came back " << back;
  }
  // The reference is 2001-01-01 00:00:00 UTC, not the Unix epoch.
  const ArrivalObservation observation{std::string(64, 'f'),
                                       Instant::fromUnixSeconds(978'307'200.0 + 10.25)};
  // 978'307'200 is the Unix time of the reference, so 10.25 is what must remain after the
  // subtraction. A quarter is exact in binary, so plain equality works.
  EXPECT_EQ(toJson(observation)["since"], json(10.25));
  // A whole number of seconds is a number too.
  EXPECT_EQ(decode<ArrivalObservation>(R"({"fingerprint":"x","since":12})").since.sinceReference,
            12.0);
}

TEST(RecordsJson, JournalVersionIsKeptWhateverItIs) {
  // Reading does not judge the version: unknown and negative ones come back as they were, which
  // leaves the decision to the caller.
  for (const std::int64_t version : {1LL, 0LL, 7LL, -3LL}) {
    TransferJournal journal{version, {}};
    EXPECT_EQ(decode<TransferJournal>(encode(journal)).version, version);
  }
  // A default journal has version 1 and writes its empty list on one line.
  EXPECT_EQ(encode(TransferJournal{}), "{\n  \"receipts\": [],\n  \"version\": 1\n}\n");
}

TEST(RecordsJson, UnknownMembersAreIgnoredAtEveryLevel) {
  json journal = toJson(test::fixtureJournal());
  journal["comment"] = "written by a newer release";
  // A reference into the document, so the edits below reach the journal that is dumped.
  auto& receipt = journal["receipts"][0];
  receipt["started"] = 12.5;
  // The added members hold arrays and objects as well as numbers, so the reader has to pass over
  // unknown values whatever their type.
  receipt["destination"]["label"] = json::array({1, 2});
  receipt["identities"][""]["birthtime"] = 3;
  receipt["contents"]["beach.jpg"]["xattrs"] = json::object();
  EXPECT_EQ(decode<TransferJournal>(journal.dump()), test::fixtureJournal());

  // The keys of an arrival map are item names, so the outer object cannot have an unknown member;
  // only the observation inside it can.
  EXPECT_EQ(decode<ArrivalMap>(R"({"a":{"fingerprint":"x","since":1,"seen":2}})").at("a"),
            (ArrivalObservation{"x", Instant{1}}));
}

// "released" is written only when set, so that arrivals files of earlier
// releases and new ones without it read and write the same bytes.
TEST(RecordsJson, ReleasedIsOptionalAndRoundTrips) {
  const ArrivalObservation plain{"x", Instant{1}};
  EXPECT_EQ(encode(plain), "{\n  \"fingerprint\": \"x\",\n  \"since\": 1.0\n}\n");
  const ArrivalObservation released{"x", Instant{1}, true};
  EXPECT_EQ(encode(released),
            "{\n  \"fingerprint\": \"x\",\n  \"released\": true,\n  \"since\": 1.0\n}\n");
  EXPECT_EQ(decode<ArrivalObservation>(encode(released)), released);
  EXPECT_THROW(decode<ArrivalObservation>(R"({"fingerprint":"x","since":1,"released":1})"),
               DecodeError);
}

// A publication by copy leaves its mark in the receipt: written sorted, read
// back equal, and left out entirely while there is none, so that journals of
// earlier releases and new ones without it read and write the same bytes.
TEST(RecordsJson, PublicationMarkIsOptionalSortedAndRoundTrips) {
  const TransferJournal plain = test::fixtureJournal();
  EXPECT_EQ(encode(plain).find("publication"), std::string::npos);

  struct Case {
    const char* name;
    PublicationStart publication;
    const char* members;  // the "publication" member as written
  };
  const Case cases[] = {
      {"begun", PublicationStart{"beach (2)", std::nullopt},
       "\"publication\": {\n        \"targetName\": \"beach (2)\"\n      }"},
      {"created",
       PublicationStart{"beach (2)", CreatedEntry{-2, std::numeric_limits<std::uint64_t>::max(),
                                                  EntryKind::directory}},
       "\"publication\": {\n"
       "        \"created\": {\n"
       "          \"device\": -2,\n"
       "          \"inode\": 18446744073709551615,\n"
       "          \"kind\": \"directory\"\n"
       "        },\n"
       "        \"targetName\": \"beach (2)\"\n"
       "      }"},
  };
  for (const Case& c : cases) {
    TransferJournal journal = plain;
    journal.receipts[0].publication = c.publication;
    const std::string text = encode(journal);
    EXPECT_NE(text.find(c.members), std::string::npos) << c.name << "\n" << text;
    // Between "phase" and "targetName", as sorted keys put it.
    EXPECT_LT(text.find("\"phase\""), text.find("\"publication\"")) << c.name;
    EXPECT_EQ(decode<TransferJournal>(text), journal) << c.name;
    EXPECT_EQ(encode(decode<TransferJournal>(text)), text) << c.name;
  }

  json journal = toJson(plain);
  journal["receipts"][0]["publication"] = nullptr;
  EXPECT_EQ(decode<TransferJournal>(journal.dump()), plain);
  journal["receipts"][0]["publication"] = json{{"targetName", "x"}, {"created", nullptr}};
  EXPECT_EQ(decode<TransferJournal>(journal.dump()).receipts[0].publication,
            (PublicationStart{"x", std::nullopt}));
}

// ---- Refusals -------------------------------------------------------------------

struct Mutation {
  const char* name;
  // Edits the JSON document rather than the record, since the record's types could not hold most
  // of these mistakes.
  std::function<void(json&)> change;
};

// Each change on its own makes a valid journal unreadable: a required member
// missing, a value of the wrong JSON type, a number too wide for its field.
TEST(RecordsJson, JournalWithAMissingMemberWrongTypeOrTooWideNumberIsRefused) {
  // The return types are spelled out as references. A lambda would otherwise return a copy, and
  // the changes would never reach the journal.
  const auto receipt = [](json& j) -> json& { return j["receipts"][0]; };
  // The empty key is the entry for the item itself; "beach.jpg" below is a file inside it.
  const auto root = [&](json& j) -> json& { return receipt(j)["identities"][""]; };
  const auto file = [&](json& j) -> json& { return receipt(j)["contents"]["beach.jpg"]; };
  // The numbers lie just outside their fields: 2^32 for 32-bit flags, 2^63 for a signed device,
  // 70000 for a mode that ends at 65535. The library's own conversion would accept some of these
  // silently, turning 1.5 into 1 and 70000 into 70000 - 65536 = 4464, so the reader has to check
  // type and range itself.
  const std::vector<Mutation> cases = {
      {"no version", [](json& j) { j.erase("version"); }},
      {"no receipts", [](json& j) { j.erase("receipts"); }},
      {"version a string", [](json& j) { j["version"] = "1"; }},
      {"version with a fraction", [](json& j) { j["version"] = 1.5; }},
      {"receipts an object", [](json& j) { j["receipts"] = json::object(); }},
      {"receipt a number", [](json& j) { j["receipts"][0] = 5; }},
      {"no id", [&](json& j) { receipt(j).erase("id"); }},
      {"no name", [&](json& j) { receipt(j).erase("name"); }},
      {"no targetName", [&](json& j) { receipt(j).erase("targetName"); }},
      {"no phase", [&](json& j) { receipt(j).erase("phase"); }},
      {"no destination", [&](json& j) { receipt(j).erase("destination"); }},
      {"no identities", [&](json& j) { receipt(j).erase("identities"); }},
      {"no contents", [&](json& j) { receipt(j).erase("contents"); }},
      {"phase null", [&](json& j) { receipt(j)["phase"] = nullptr; }},
      {"name a number", [&](json& j) { receipt(j)["name"] = 3; }},
      {"contents an array", [&](json& j) { receipt(j)["contents"] = json::array(); }},
      {"destination a string", [&](json& j) { receipt(j)["destination"] = "/srv/nas"; }},
      {"destination without mountSource",
       [&](json& j) { receipt(j)["destination"].erase("mountSource"); }},
      {"identity without flags", [&](json& j) { root(j).erase("flags"); }},
      {"mode 70000", [&](json& j) { root(j)["mode"] = 70000; }},
      {"mode negative", [&](json& j) { root(j)["mode"] = -1; }},
      {"inode negative", [&](json& j) { root(j)["inode"] = -1; }},
      {"flags 2^32", [&](json& j) { root(j)["flags"] = 4294967296ULL; }},
      {"device 2^63", [&](json& j) { root(j)["device"] = 9223372036854775808ULL; }},
      {"size a string", [&](json& j) { root(j)["size"] = "4096"; }},
      {"size with a fraction", [&](json& j) { root(j)["size"] = 4096.5; }},
      {"modifiedSeconds true", [&](json& j) { root(j)["modifiedSeconds"] = true; }},
      {"content without kind", [&](json& j) { file(j).erase("kind"); }},
      {"content without digest", [&](json& j) { file(j).erase("digest"); }},
      {"content without link", [&](json& j) { file(j).erase("link"); }},
      {"content without size", [&](json& j) { file(j).erase("size"); }},
      {"kind a number", [&](json& j) { file(j)["kind"] = 1; }},
      {"resourceForkSize a string", [&](json& j) { file(j)["resourceForkSize"] = "12"; }},
      {"resourceForkDigest a number", [&](json& j) { file(j)["resourceForkDigest"] = 12; }},
      {"resourceForkSize 2^63", [&](json& j) { file(j)["resourceForkSize"] = 1ULL << 63; }},
      {"publication a string", [&](json& j) { receipt(j)["publication"] = "beach (2)"; }},
      {"publication without targetName",
       [&](json& j) { receipt(j)["publication"] = json::object(); }},
      {"created without inode",
       [&](json& j) {
         // A braced list whose elements are pairs starting with a string becomes a JSON object,
         // not an array. Here only "inode" is missing from "created".
         receipt(j)["publication"] = {{"targetName", "b"},
                                      {"created", {{"device", 1}, {"kind", "file"}}}};
       }},
      {"created inode negative",
       [&](json& j) {
         receipt(j)["publication"] = {
             {"targetName", "b"}, {"created", {{"device", 1}, {"inode", -1}, {"kind", "file"}}}};
       }},
      {"created kind a number",
       [&](json& j) {
         receipt(j)["publication"] = {{"targetName", "b"},
                                      {"created", {{"device", 1}, {"inode", 2}, {"kind", 8}}}};
       }},
  };
  for (const Mutation& c : cases) {
    // Starts from the valid fixture each time, so exactly one change accounts for the refusal.
    json journal = toJson(test::fixtureJournal());
    c.change(journal);
    // The dump is well-formed JSON, so it is the reading of the members that has to refuse it, and
    // with DecodeError.
    EXPECT_THROW(decode<TransferJournal>(journal.dump()), DecodeError) << c.name;
  }
}

TEST(RecordsJson, TextThatIsNoJournalIsRefused) {
  const std::string valid = fixtureText("journal-one-receipt.json");
  // The extra "}" shows that the parser must reach the end of the text and not stop after a
  // complete value. 2^64 fits no integer type, so the library reads it as a floating-point number,
  // which is no inode; 1e400 is too large even for that.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "journal"},
      {"cut short", valid.substr(0, valid.size() / 2)},
      {"trailing text", valid + "}"},
      {"an array", "[]"},
      {"an empty object", "{}"},
      {"inode 2^64", replacedOnce(valid, "18446744073709551615", "18446744073709551616")},
      {"inode with an exponent", replacedOnce(valid, "18446744073709551615", "1e400")},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_THROW(decode<TransferJournal>(text), DecodeError) << name;
  }
}

TEST(RecordsJson, ArrivalsWithAMissingOrWrongMemberAreRefused) {
  // The outer shape counts too: a list of observations is refused although its element would be
  // valid, because a map needs the item names as keys.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"since a string", R"({"a":{"fingerprint":"x","since":"yesterday"}})"},
      {"no since", R"({"a":{"fingerprint":"x"}})"},
      {"no fingerprint", R"({"a":{"since":1}})"},
      {"observation a number", R"({"a":5})"},
      {"a list", R"([{"fingerprint":"x","since":1}])"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_THROW(decode<ArrivalMap>(text), DecodeError) << name;
  }
}

TEST(RecordsJson, DestinationMissingAMemberIsRefused) {
  // Each member is removed in turn from a complete destination, so none of the four has a default
  // to fall back on.
  for (const char* member : {"path", "mountPoint", "mountSource", "fileSystem"}) {
    json destination = toJson(NASDestination{"/n/d", "/n", "//s/x", "smbfs"});
    destination.erase(member);
    EXPECT_THROW(decode<NASDestination>(destination.dump()), DecodeError) << member;
  }
}

// ---- Receipt validity --------------------------------------------------------------

struct ValidityCase {
  const char* name;
  // Applied to a receipt that is valid before the change, so a case marked false is refused for
  // that change alone.
  std::function<void(TransferReceipt&)> change;
  bool valid;
};

TEST(TransferReceipt, ValidityFollowsTheJournalRules) {
  const auto key = [](const char* path) {
    return [path](TransferReceipt& r) {
      r.contents[path] = ItemContent{EntryKind::file, 0, "", "", {}, {}};
    };
  };
  const auto named = [](const char* name) { return [name](TransferReceipt& r) { r.name = name; }; };
  const auto target = [](const char* name) {
    return [name](TransferReceipt& r) { r.targetName = name; };
  };
  // The receipt read back with `word` as its phase, as the journal names it.
  const auto phased = [](const char* word) {
    return [word](TransferReceipt& r) {
      nlohmann::json text = toJson(r);
      text["phase"] = word;
      r = fromJson<TransferReceipt>(text);
    };
  };
  const auto id = [](const char* text) { return [text](TransferReceipt& r) { r.id = text; }; };
  const std::vector<ValidityCase> cases = {
      {"as made", [](TransferReceipt&) {}, true},
      {"phase copying", phased("copying"), true},
      {"phase verified", phased("verified"), true},
      {"phase committed", phased("committed"), true},
      {"phase holding", phased("holding"), true},
      {"phase complete", phased("complete"), true},
      {"phase abandoned", phased("abandoned"), true},
      {"phase completed", phased("completed"), false},
      {"phase Complete", phased("Complete"), false},
      {"phase empty", phased(""), false},
      {"key a/b", key("a/b"), true},
      {"key with two slashes", key("a//b"), true},
      {"key with a trailing slash", key("a/"), true},
      {"key of three dots", key("a/.../b"), true},
      {"key of a hidden name", key(".hidden"), true},
      {"key with a dot component", key("a/./b"), false},
      {"key of a dot", key("."), false},
      {"key with a dot-dot component", key("a/../b"), false},
      {"key starting with dot-dot", key("../b"), false},
      {"key ending with dot-dot", key("a/.."), false},
      {"key with a leading slash", key("/etc/passwd"), false},
      {"name of three dots", named("..."), true},
      {"name starting with .nas-downloads", named(".nas-downloads"), true},
      {"name with a slash", named("a/b"), false},
      {"name empty", named(""), false},
      {"name a dot", named("."), false},
      {"name dot-dot", named(".."), false},
      {"name with the hidden prefix", named(".nas-download-copy-x"), false},
      {"name the hidden prefix alone", named(".nas-download-"), false},
      {"target with a slash", target("x/y"), false},
      {"target with the hidden prefix", target(".nas-download-pending-1"), false},
      {"target of three dots", target("..."), true},
      {"no root content", [](TransferReceipt& r) { r.contents.erase(""); }, false},
      {"no root identity", [](TransferReceipt& r) { r.identities.erase(""); }, false},
      {"id in lower case", id("6f9619ff-8b86-4011-b42d-00c04fc964ff"), true},
      {"id not a UUID", id("not-a-uuid"), false},
      {"id empty", id(""), false},
      {"id one digit short", id("6F9619FF-8B86-4011-B42D-00C04FC964F"), false},
      {"id in braces", id("{6F9619FF-8B86-4011-B42D-00C04FC964FF}"), false},
      {"id with a dash moved", id("6F9619F-F8B86-4011-B42D-00C04FC964FF"), false},
      {"id with a non-hex digit", id("6F9619FF-8B86-4011-B42D-00C04FC964FG"), false},
  };
  for (const ValidityCase& c : cases) {
    TransferReceipt receipt = test::fileReceipt(test::numberedId(1), Phase::copying);
    c.change(receipt);
    EXPECT_EQ(receipt.isValid(), c.valid) << c.name;
  }
}

TEST(TransferReceipt, MadeIdsAreUpperCaseVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = makeUUID();
    // Must stop the test on failure, because the positions read below exist only in an id of full
    // length.
    ASSERT_TRUE(isUUID(id)) << id;
    // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
    // digit is the version.
    EXPECT_EQ(id[14], '4') << id;
    // The fourth group starts at index 19. Its top two bits are fixed as 10, which leaves the
    // digits 8, 9, A and B.
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    for (const char c : id) {
      // isUUID accepts small letters as well, so the upper case has to be checked separately.
      EXPECT_FALSE(c >= 'a' && c <= 'f') << id;
    }
    seen.insert(id);
  }
  // A set drops duplicates, so a size of 100 means that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(TransferReceipt, HiddenNamesCarryTheId) {
  const auto receipt = test::fileReceipt(test::numberedId(7), Phase::copying);
  EXPECT_EQ(receipt.stagingName(), ".nas-download-copy-00000000-0000-4000-8000-000000000007");
  EXPECT_EQ(receipt.holdingName(), ".nas-download-pending-00000000-0000-4000-8000-000000000007");
  EXPECT_FALSE(validName(receipt.stagingName()));
  EXPECT_FALSE(validName(receipt.holdingName()));
}

// ---- Summary ---------------------------------------------------------------------------

TEST(TransferSummary, DescriptionJoinsTheCountsWithMiddleDots) {
  // The fields are, in order, the items moved, waiting and needing attention, then the bytes
  // cleared. Zero counts are still printed, and 1'234'567 bytes are shortened to 1.2 MB.
  EXPECT_EQ(
      (TransferSummary{2, 1, 0, 1'234'567}).description(),
      "2 moved \u00B7 1 waiting \u00B7 0 need attention \u00B7 1.2 MB cleared from Downloads");
  EXPECT_EQ(
      TransferSummary{}.description(),
      "0 moved \u00B7 0 waiting \u00B7 0 need attention \u00B7 0 bytes cleared from Downloads");
  // Counts are written without thousands separators, and a single byte takes the singular.
  EXPECT_EQ((TransferSummary{12345, 0, 3, 1}).description(),
            "12345 moved \u00B7 0 waiting \u00B7 3 need attention \u00B7 1 byte cleared from "
            "Downloads");
}

TEST(TransferSummary, ByteCountsUseDecimalUnits) {
  // The decimals depend on the unit: none for KB, one for MB, two from GB upwards. Units step by
  // 1000, so 1024 bytes round to 1 KB. 999'949'999 is 999.949999 MB and stays at 999.9, while
  // 999'999'999 would round to 1000.0 MB and so becomes 1.00 GB. The largest 64-bit value shows
  // that the units go as far as EB.
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1024, "1 KB"},
      {12'345, "12 KB"},
      {999'499, "999 KB"},
      {999'999, "1.0 MB"},  // rounds up into the next unit, never "1000 KB"
      {1'234'567, "1.2 MB"},
      {999'949'999, "999.9 MB"},
      {999'999'999, "1.00 GB"},
      {3'450'000'000, "3.45 GB"},
      {2'000'000'000'000, "2.00 TB"},
      {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(formatByteCount(bytes), text) << bytes;
  }
}

}  // namespace
}  // namespace larkferry
