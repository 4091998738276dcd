// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/entry_metadata.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/files.h"

namespace larkferry::test {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string aclText(const fs::path& path, acl_type_t type) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (acl == nullptr) {
    throwErrno("acl_get_file " + path.string());
  }
  char* text = ::acl_to_any_text(acl, nullptr, ',', 0);
  ::acl_free(acl);
  if (text == nullptr) {
    throwErrno("acl_to_any_text");
  }
  // The text belongs to libacl, so it is copied before acl_free releases it.
  std::string result = text;
  ::acl_free(text);
  return result;
}

std::map<std::string, std::string> userXattrs(const fs::path& path) {
  std::map<std::string, std::string> result;
  // A null buffer of size 0 asks only for the length; the second call below fills a buffer of that
  // size.
  const ssize_t listSize = ::llistxattr(path.c_str(), nullptr, 0);
  // A share that keeps no extended attributes (sshfs) has none to compare.
  if (listSize < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
    return result;
  }
  if (listSize < 0) {
    throwErrno("llistxattr " + path.string());
  }
  std::vector<char> names(static_cast<std::size_t>(listSize));
  if (::llistxattr(path.c_str(), names.data(), names.size()) != listSize) {
    throwErrno("llistxattr " + path.string());
  }
  // The names lie end to end, each closed by a NUL. With "user.a" first, its 6 characters plus the
  // NUL move the position from 0 to 7, where the next name starts.
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    // Only names that begin with "user." are kept; the other namespaces, such as "security.", stay
    // out of the comparison.
    if (name.rfind("user.", 0) != 0) {
      continue;
    }
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      throwErrno("lgetxattr " + name);
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    if (::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size()) != size) {
      throwErrno("lgetxattr " + name);
    }
    result[name] = value;
  }
  return result;
}

void setAcl(const fs::path& path, acl_type_t type, const std::string& text) {
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) {
    throwErrno("acl_from_text " + text);
  }
  const int result = ::acl_set_file(path.c_str(), type, acl);
  // acl_free may change errno, so the result of acl_set_file is kept across it and restored for
  // the throw.
  const int error = errno;
  ::acl_free(acl);
  if (result != 0) {
    errno = error;
    throwErrno("acl_set_file " + path.string());
  }
}

void snapshotInto(const fs::path& path, const std::string& key,
                  std::map<std::string, EntryMetadata>& map) {
  const EntryMetadata& entry = map[key] = readEntryMetadata(path);
  // The kind comes from lstat, so a link to a folder is 'l' and ends the walk here, which also
  // rules out link cycles.
  if (entry.kind != 'd') {
    return;
  }
  for (const fs::directory_entry& child : fs::directory_iterator(path)) {
    const std::string name = child.path().filename().string();
    // Under the root's empty key a child "a" is keyed "a", and its child "b" is keyed "a/b",
    // without a leading slash.
    snapshotInto(child.path(), key.empty() ? name : key + "/" + name, map);
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const EntryMetadata& entry) {
  // std::oct stays set on the stream, so std::dec must follow the mode or the owner and times
  // would print in octal.
  out << "{kind " << entry.kind << ", mode " << std::oct << entry.permissions << std::dec
      << ", owner " << entry.uid << ":" << entry.gid << ", mtime " << entry.mtimeSeconds << "."
      << entry.mtimeNanoseconds << ", " << entry.contents.size() << " bytes";
  if (entry.kind == 'l') {
    out << ", link \"" << entry.linkText << "\"";
  }
  for (const auto& [name, value] : entry.xattrs) {
    out << ", " << name << "=" << value.size() << " bytes";
  }
  if (!entry.accessAcl.empty()) {
    out << ", acl " << entry.accessAcl;
  }
  if (!entry.defaultAcl.empty()) {
    out << ", default acl " << entry.defaultAcl;
  }
  return out << "}";
}

EntryMetadata readEntryMetadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throwErrno("lstat " + path.string());
  }
  EntryMetadata entry;
  entry.kind = S_ISREG(st.st_mode)   ? 'f'
               : S_ISDIR(st.st_mode) ? 'd'
               : S_ISLNK(st.st_mode) ? 'l'
                                     : '?';
  // The mask drops the file type bits: 0100644 becomes 0644.
  entry.permissions = st.st_mode & 07777;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  entry.mtimeSeconds = st.st_mtim.tv_sec;
  entry.mtimeNanoseconds = st.st_mtim.tv_nsec;
  // acl_get_file follows links, so going on would record the target's ACL as the link's own.
  if (entry.kind == 'l') {
    entry.linkText = fs::read_symlink(path).string();
    return entry;
  }
  if (entry.kind == 'f') {
    entry.contents = readFile(path);
  }
  entry.xattrs = userXattrs(path);
  entry.accessAcl = aclText(path, ACL_TYPE_ACCESS);
  if (entry.kind == 'd') {
    entry.defaultAcl = aclText(path, ACL_TYPE_DEFAULT);
  }
  return entry;
}

std::map<std::string, EntryMetadata> snapshotTree(const fs::path& root) {
  std::map<std::string, EntryMetadata> map;
  snapshotInto(root, "", map);
  return map;
}

void setAccessAcl(const fs::path& path, const std::string& text) {
  setAcl(path, ACL_TYPE_ACCESS, text);
}

void setDefaultAcl(const fs::path& path, const std::string& text) {
  setAcl(path, ACL_TYPE_DEFAULT, text);
}

}  // namespace larkferry::test
