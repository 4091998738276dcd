// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace larkferry::test {

// Small file chores for tests. Each throws std::runtime_error (or
// std::system_error) when the file system refuses.

// True when something, even a dangling link, is at `path`.
bool present(const std::filesystem::path& path);

// The whole content of `file`, byte for byte.
std::string readFile(const std::filesystem::path& file);
// Replaces `file` with exactly `bytes`, creating missing parent folders.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// Appends `bytes` to `file`.
void appendToFile(const std::filesystem::path& file, const std::string& bytes);
// Writes `file` to storage and drops its pages from this computer's cache, so
// that the next read of it waits for the disk.
void dropCachedPages(const std::filesystem::path& file);
// `size` bytes that differ with `seed` and repeat no short period, so that a
// copy that drops, repeats or shifts a block never compares equal.
std::string patternBytes(std::size_t size, unsigned seed = 1);

// Sets the access and modification times of `path` alone, a final symbolic
// link not followed.
void setTimes(const std::filesystem::path& path, timespec accessed, timespec modified);
// Sets both times of `path` and of every entry below it to `when`, links not
// followed.
void setTreeTimes(const std::filesystem::path& path, timespec when);
// ... to `secondsAgo` whole seconds before now.
void setTreeTimes(const std::filesystem::path& path, std::int64_t secondsAgo);
// An item last changed two hours ago (or `secondsAgo`), long enough for any
// quiet period the engine asks for.
inline void makeQuiet(const std::filesystem::path& path, std::int64_t secondsAgo = 7200) {
  setTreeTimes(path, secondsAgo);
}

// The permission bits (07777) of `path`, a final symbolic link not followed.
mode_t permissions(const std::filesystem::path& path);
// Every entry below `folder`, one line each ("d name/sub", "f name", "l link"),
// sorted, so that two listings compare equal exactly when nothing was added,
// removed or changed in kind. An absent folder lists as nothing.
std::vector<std::string> treeListing(const std::filesystem::path& folder);

}  // namespace larkferry::test
