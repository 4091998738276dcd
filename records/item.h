// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace larkferry {

// What lstat tells of one file-system entry, a final symbolic link not
// followed. Two looks at an entry show the same, unchanged entry exactly when
// their identities are equal.
struct ItemIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint16_t mode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::uint32_t flags = 0;  // no such flags on Linux: always 0 here

  bool operator==(const ItemIdentity&) const = default;

  std::uint16_t kind() const { return mode & S_IFMT; }
  bool isDirectory() const { return kind() == S_IFDIR; }
  bool isRegularFile() const { return kind() == S_IFREG; }
  bool isSymbolicLink() const { return kind() == S_IFLNK; }

  // Seconds since 1970-01-01 00:00:00 UTC.
  double modified() const {
    return static_cast<double>(modifiedSeconds) +
           static_cast<double>(modifiedNanoseconds) / 1'000'000'000.0;
  }
};

// What an entry of an item is. The journal names it in words
// (records/json_codec.cc). A journal of another release may name a kind this
// one does not know: it reads as `unknown`, its word kept beside it so that
// the journal is written back as it was read; nothing proves a copy of such
// an entry, and nothing publishes it.
enum class EntryKind { file, directory, link, unknown };

// The verified content of one entry of an item.
struct ItemContent {
  EntryKind kind = EntryKind::file;
  std::int64_t size = 0;
  std::string digest;  // SHA-256 of a file's data, lower-case hex
  std::string link;    // target text of a symbolic link
  std::optional<std::string> resourceForkDigest;
  std::optional<std::int64_t> resourceForkSize;
  std::string unknownKind{};  // the journal's word for an unknown `kind`

  bool operator==(const ItemContent&) const = default;
};

// An item's entries by relative path: the item itself under "", entries below
// it under their paths joined with "/".
using IdentitySnapshot = std::map<std::string, ItemIdentity>;
using ContentManifest = std::map<std::string, ItemContent>;

// The bytes of the regular files among `entries`.
inline std::int64_t sizeOfFiles(const IdentitySnapshot& entries) {
  std::int64_t total = 0;
  for (const auto& [key, entry] : entries) {
    if (entry.isRegularFile()) {
      total += entry.size;
    }
  }
  return total;
}

}  // namespace larkferry
