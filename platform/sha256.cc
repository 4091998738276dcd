// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "platform/read_ahead.h"

namespace larkferry {

namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void throwDigestError() {
  // This text stands when OpenSSL's error queue is empty; otherwise the oldest code queued on this
  // thread replaces it.
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  throw std::runtime_error(std::string("SHA-256 could not be computed: ") + text);
}

// Fetched once: initialising with EVP_sha256() would look the implementation
// up again for every file.
const EVP_MD* sha256() {
  static const EVP_MD* const digest = [] {
    // A null result falls back to EVP_sha256(). The fetched object is kept until the process ends
    // and is never freed.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return digest;
}

}  // namespace

std::string lowerHex(const unsigned char* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * static_cast<std::size_t>(length), '\0');
  for (std::size_t i = 0; i < length; ++i) {
    // High half first: byte 0xAF at index 1 fills positions 2 and 3 with 'a' and 'f'.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// Owns the OpenSSL context, which is null after a failed allocation, so the Sha256 constructor
// checks it. When that constructor throws, context_ is already built and its destructor still
// frees the context.
struct Sha256::Context {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->digest == nullptr ||
      EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available.");
  }
}

// Defaulted here because unique_ptr can delete a Context only where that type is complete.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_->digest, data, size) != 1) {
    throw std::runtime_error("SHA-256 failed.");
  }
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->digest, digest, &length) != 1) {
    throw std::runtime_error("SHA-256 failed.");
  }
  return lowerHex(digest, length);
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finishHex();
}

namespace {

StreamDigest digestAll(ReadAhead& reader, const std::function<void(std::int64_t)>& afterChunk,
                       const std::atomic<bool>* cancelled) {
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1) {
    throwDigestError();
  }
  StreamDigest result;
  // The flag is looked at between chunks, so a read under way is not cut short; a cancelled run
  // still finalises the digest of what was hashed so far.
  while (cancelled == nullptr || !cancelled->load(std::memory_order_relaxed)) {
    const std::span<const unsigned char> chunk = reader.next();
    if (chunk.empty()) {
      break;
    }
    if (EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) != 1) {
      throwDigestError();
    }
    result.count += static_cast<std::int64_t>(chunk.size());
    // Calling an empty std::function would throw std::bad_function_call.
    if (afterChunk) {
      afterChunk(result.count);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throwDigestError();
  }
  result.hex = lowerHex(digest, length);
  return result;
}

}  // namespace

StreamDigest digestStream(int descriptor, std::int64_t sizeHint, std::size_t chunkSize,
                          bool memoryFirst, const std::function<void(std::int64_t)>& afterChunk,
                          const std::atomic<bool>* cancelled) {
  ReadAhead reader(descriptor, sizeHint, chunkSize, memoryFirst);
  return digestAll(reader, afterChunk, cancelled);
}

std::optional<StreamDigest> digestCachedStream(int descriptor, std::int64_t sizeHint,
                                               std::size_t chunkSize,
                                               const std::function<void(std::int64_t)>& afterChunk,
                                               const std::atomic<bool>* cancelled) {
  ReadAhead reader(descriptor, sizeHint, chunkSize, true);
  if (!reader.firstFromMemory()) {
    return std::nullopt;
  }
  return digestAll(reader, afterChunk, cancelled);
}

}  // namespace larkferry
