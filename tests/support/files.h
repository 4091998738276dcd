#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace larkferry::test {

// Creates or replaces `path` with exactly `contents`. Throws std::runtime_error.
void writeFile(const std::filesystem::path& path, const std::string& contents);

// The whole contents of `path`. Throws std::runtime_error.
std::string readFile(const std::filesystem::path& path);

// `size` bytes that differ with `seed` and repeat no short period, so that a
// copy that drops, repeats or shifts a block never compares equal.
std::string patternBytes(std::size_t size, unsigned seed = 1);

}  // namespace larkferry::test
