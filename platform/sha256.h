// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkferry {

// SHA-256 through OpenSSL's EVP interface (hardware accelerated where the
// processor allows).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal characters; ends the hash.
  std::string finishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256Hex(std::string_view bytes);

// `length` bytes as lower-case hexadecimal text, two digits a byte: the form
// every digest takes in the journal.
std::string lowerHex(const unsigned char* bytes, std::size_t length);

struct StreamDigest {
  std::int64_t count = 0;  // bytes hashed
  std::string hex;         // their SHA-256, lower-case hex
};

// SHA-256 of everything `descriptor` yields from its offset on, read
// `chunkSize` bytes at a time a chunk ahead of the hashing (ReadAhead;
// `sizeHint` sizes its buffers, and `memoryFirst` reads what the page cache
// holds on the hashing thread). `afterChunk` gets the bytes hashed so far
// after every chunk; once `cancelled` is set the reading stops early and the
// result means nothing. Throws std::system_error for a failed read,
// std::runtime_error when OpenSSL fails.
StreamDigest digestStream(int descriptor, std::int64_t sizeHint, std::size_t chunkSize,
                          bool memoryFirst,
                          const std::function<void(std::int64_t)>& afterChunk = {},
                          const std::atomic<bool>* cancelled = nullptr);

// digestStream with `memoryFirst`, for a file whose start the page cache
// holds (ReadAhead::firstFromMemory); nothing, with nothing read, otherwise.
std::optional<StreamDigest> digestCachedStream(
    int descriptor, std::int64_t sizeHint, std::size_t chunkSize,
    const std::function<void(std::int64_t)>& afterChunk = {},
    const std::atomic<bool>* cancelled = nullptr);

}  // namespace larkferry
