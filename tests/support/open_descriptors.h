// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The files a traced process holds open, by descriptor number, as an
// `strace -f` log of several threads tells them.
//
// strace writes each call where it starts, and a call's start is not when the
// kernel acts on it: a thread's openat can start, be stopped, and only then
// take the number another thread's close has just freed. Its line then comes
// before that close, and before every call the old holder makes with the
// number in between. So at one point of the log a number can stand for two
// files: the old holder, whose calls and close are still to come, and the
// file that will have the number next. A call that names its file (-yy)
// means that file; one that does not means the oldest holder, and a close
// without a name ends the oldest.

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace larkferry::test {

template <typename File>  // with a `path` member
class OpenDescriptors {
 public:
  void opened(int descriptor, File file) { open_[descriptor].push_back(std::move(file)); }

  // The file a call on `descriptor` means, named `path` in the log or not.
  const File* find(int descriptor, const std::optional<std::string>& path = std::nullopt) const {
    const auto found = open_.find(descriptor);
    if (found == open_.end()) {
      return nullptr;
    }
    const auto holder = which(found->second, path);
    return holder == found->second.end() ? nullptr : &*holder;
  }

  // Ends the holder that `find` names; a close of a number the log never
  // opened (an inherited descriptor, a pipe) ends nothing.
  void closed(int descriptor, const std::optional<std::string>& path = std::nullopt) {
    const auto found = open_.find(descriptor);
    if (found == open_.end()) {
      return;
    }
    if (const auto holder = which(found->second, path); holder != found->second.end()) {
      found->second.erase(holder);
    }
    if (found->second.empty()) {
      open_.erase(found);
    }
  }

  // Every file still open, for changing their paths (renames) or asking.
  template <typename Visit>
  void forEach(Visit visit) {
    for (auto& [descriptor, holders] : open_) {
      std::for_each(holders.begin(), holders.end(), visit);
    }
  }
  template <typename Test>
  bool any(Test test) const {
    return std::any_of(open_.begin(), open_.end(), [&](const auto& entry) {
      return std::any_of(entry.second.begin(), entry.second.end(), test);
    });
  }

 private:
  using Holders = std::deque<File>;

  static typename Holders::const_iterator which(const Holders& holders,
                                                const std::optional<std::string>& path) {
    if (path) {
      const auto named = std::find_if(holders.begin(), holders.end(),
                                      [&](const File& file) { return file.path == *path; });
      if (named != holders.end()) {
        return named;
      }
    }
    return holders.begin();
  }

  std::map<int, Holders> open_;
};

}  // namespace larkferry::test
