#pragma once

#include <cstddef>
#include <memory>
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

}  // namespace larkferry
