#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace larkferry::test {

// Small file chores for tests. Each throws std::runtime_error (or
// std::system_error) when the file system refuses.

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

// The permission bits (07777) of `path`, a final symbolic link not followed.
mode_t permissions(const std::filesystem::path& path);
// Every entry below `folder`, one line each ("d name/sub", "f name", "l link"),
// sorted, so that two listings compare equal exactly when nothing was added,
// removed or changed in kind. An absent folder lists as nothing.
std::vector<std::string> treeListing(const std::filesystem::path& folder);

}  // namespace larkferry::test
