// SPDX-License-Identifier: GPL-3.0-or-later
// larkferry-sign-release: signs a release archive with the release key and
// writes its entry into the update feed.
//
//   larkferry-sign-release --key KEY.pem --archive larkferry-0.2.0.tar.gz
//       --version 0.2.0 --url larkferry-0.2.0.tar.gz --feed feed.json
//   larkferry-sign-release --key KEY.pem --public-key
//
// KEY.pem is an Ed25519 private key (openssl genpkey -algorithm ed25519 -out
// KEY.pem), kept outside the repository. --public-key prints the base64 text
// that the build takes as LARKFERRY_UPDATE_PUBLIC_KEY.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Goes to standard output for --help, with exit code 0, and to standard error after a mistake on
// the command line, with exit code 2.
constexpr const char* kUsage =
    R"(Usage: larkferry-sign-release --key KEY.pem --archive FILE --version VERSION
                              --url URL --feed FEED.json
       larkferry-sign-release --key KEY.pem --public-key

Signs FILE with the Ed25519 private key in KEY.pem and adds its entry to
FEED.json (created if absent; an entry of the same version is replaced). URL
is where the archive will be served, absolute or relative to the feed.
--public-key prints the key's public half in base64, for the build's
LARKFERRY_UPDATE_PUBLIC_KEY.
)";

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Throws rather than return an empty key, so callers can use the result unchecked. The file closes
// on every path out, and unique_ptr does not call fclose for a null pointer.
Key readPrivateKey(const fs::path& path) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "r"), &fclose);
  if (!file) {
    throw std::runtime_error("The key file " + path.string() + " cannot be opened.");
  }
  // With no callback given, OpenSSL asks for the pass phrase on the terminal if the PEM file is
  // encrypted.
  Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // An RSA or other key would load without error, so the type is checked as well. The 32-byte
  // public key and 64-byte signature expected further down hold only for Ed25519.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    throw std::runtime_error("The key file " + path.string() +
                             " holds no Ed25519 private key in PEM form.");
  }
  return key;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a zero
  // byte that its return value leaves out. For a 32-byte key that is 4 * 11 + 1 = 45 bytes of room
  // and 44 characters of text; for a 64-byte signature, 89 and 88. The resize drops the zero byte.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::vector<unsigned char> publicKey(EVP_PKEY* key) {
  std::vector<unsigned char> raw(32);
  // Goes in as the room available and comes back as the bytes written, hence the second check
  // against 32.
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != 32) {
    throw std::runtime_error("The public half of the key cannot be read.");
  }
  return raw;
}

std::vector<unsigned char> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("The archive " + path.string() + " cannot be opened.");
  }
  // The braces still choose the iterator-range constructor, because stream iterators do not
  // convert to unsigned char. The whole archive is held in memory, as `sign` needs it in one
  // piece.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> sign(EVP_PKEY* key, const std::vector<unsigned char>& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::vector<unsigned char> signature(64);
  size_t length = signature.size();
  // No digest is named because Ed25519 does its own hashing, and OpenSSL signs with it only in a
  // single call, not in update steps.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
          1 ||
      length != 64) {
    throw std::runtime_error("Signing failed.");
  }
  return signature;
}

// Entries of other versions keep their order and the new one goes last. With 0.1.0 and 0.2.0 in
// the feed, signing 0.2.0 again keeps the first and replaces the second.
void writeFeed(const fs::path& path, const json& entry) {
  json feed = {{"releases", json::array()}};
  if (fs::exists(path)) {
    std::ifstream in(path);
    // The false turns off parse exceptions: bad JSON comes back as a discarded value, which the
    // next check reports with the feed's path.
    feed = json::parse(in, nullptr, false);
    // The order matters: indexing by name throws on anything but an object. On an object without
    // "releases" it inserts null, which then fails the array test.
    if (feed.is_discarded() || !feed.is_object() || !feed["releases"].is_array()) {
      throw std::runtime_error("The feed " + path.string() + " is not a feed this tool wrote.");
    }
  }
  json releases = json::array();
  for (const json& release : feed["releases"]) {
    // An entry without a version reads as "" and is kept, since `main` refuses an empty --version.
    if (release.value("version", "") != entry["version"]) {
      releases.push_back(release);
    }
  }
  releases.push_back(entry);
  // Only this list is replaced, so other top-level fields of an existing feed are kept.
  feed["releases"] = releases;
  // Written beside and renamed, so a server never hands out half a feed.
  const fs::path temporary = path.string() + ".new";
  {
    // The inner block closes the stream before the rename. A failed write throws first, so the old
    // feed stays in place.
    std::ofstream out(temporary, std::ios::trunc);
    out << feed.dump(2) << '\n';
    if (!out.flush()) {
      throw std::runtime_error("The feed " + temporary.string() + " cannot be written.");
    }
  }
  fs::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath, archive, version, url, feed;
  bool printPublicKey = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Captures `i` by reference and moves it on, so the loop does not read the value as an option.
    // The next word is taken whatever it looks like, even if it starts with dashes.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "larkferry-sign-release: " << argument << " needs a value.\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (argument == "--key") {
      keyPath = value();
    } else if (argument == "--archive") {
      archive = value();
    } else if (argument == "--version") {
      version = value();
    } else if (argument == "--url") {
      url = value();
    } else if (argument == "--feed") {
      feed = value();
    } else if (argument == "--public-key") {
      printPublicKey = true;
    } else if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "larkferry-sign-release: unknown argument " << argument << ".\n" << kUsage;
      return 2;
    }
  }
  // --public-key needs only the key; signing needs all five values.
  if (keyPath.empty() ||
      (!printPublicKey && (archive.empty() || version.empty() || url.empty() || feed.empty()))) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    const Key key = readPrivateKey(keyPath);
    if (printPublicKey) {
      std::cout << base64(publicKey(key.get())) << '\n';
      return 0;
    }
    const std::vector<unsigned char> bytes = readFile(archive);
    // Length and signature come from the same bytes in memory, so they describe the same content
    // even if the file changes meanwhile.
    const json entry = {{"version", version},
                        {"url", url},
                        {"length", bytes.size()},
                        {"ed25519", base64(sign(key.get(), bytes))}};
    writeFeed(feed, entry);
    std::cout << entry.dump(2) << '\n';
    return 0;
  } catch (const std::exception& error) {
    // Exit code 1 means the work failed; 2 is kept for a wrong command line.
    std::cerr << "larkferry-sign-release: " << error.what() << '\n';
    return 1;
  }
}
