// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

namespace larkferry::test {

// What a faithful copy of an entry must share with it, read without following
// a symbolic link. Access times are left out: reading a file moves them.
struct EntryMetadata {
  char kind = '?';           // 'f' file, 'd' folder, 'l' symbolic link, '?' anything else
  unsigned permissions = 0;  // the mode's low 12 bits
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t mtimeSeconds = 0;
  long mtimeNanoseconds = 0;
  std::string contents;                       // files only
  std::string linkText;                       // links only
  std::map<std::string, std::string> xattrs;  // "user." attributes; not for links
  std::string accessAcl;                      // long text form; not for links
  std::string defaultAcl;                     // folders only; empty when none

  bool operator==(const EntryMetadata&) const = default;
};

std::ostream& operator<<(std::ostream& out, const EntryMetadata& entry);

// Reads `path`'s metadata. Throws std::system_error.
EntryMetadata readEntryMetadata(const std::filesystem::path& path);

// Every entry at and below `root`, keyed by its path relative to `root` ("" for
// the root itself); links are not followed.
std::map<std::string, EntryMetadata> snapshotTree(const std::filesystem::path& root);

// Sets `path`'s ACL from its text form, as setfacl does. Throws std::system_error.
void setAccessAcl(const std::filesystem::path& path, const std::string& text);
void setDefaultAcl(const std::filesystem::path& path, const std::string& text);

}  // namespace larkferry::test
