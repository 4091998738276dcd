// Content manifests: every entry of an item with its kind, size, SHA-256 and
// link text, read so that the result describes the very objects a transfer
// pass saw; and the comparison that every removal decision rests on.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/utf8.h"
#include "records/downloads_transfer_engine.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBufferSize = 1 << 20;

// The manifest being built on this thread. The digest loop reports its bytes
// here, so progress reaches the caller per chunk without every digest
// operation carrying a progress argument.
struct ManifestProgress {
  const DownloadsTransferEngine* engine = nullptr;
  std::string name;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

thread_local ManifestProgress* activeProgress = nullptr;

class ProgressScope {
 public:
  explicit ProgressScope(ManifestProgress* progress) : saved_(activeProgress) {
    activeProgress = progress;
  }
  ~ProgressScope() { activeProgress = saved_; }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  ManifestProgress* saved_;
};

// Closes the descriptor on every path out of a digest.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void throwDigestError() {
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
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return digest;
}

std::string lowerHex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * static_cast<std::size_t>(length), '\0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

// The target text of a link exactly as stored: no normalisation, any bytes.
std::string linkText(const fs::path& url) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t got = ::readlink(url.c_str(), text.data(), text.size());
    if (got < 0) {
      throw fs::filesystem_error("Could not read the link", url,
                                 std::error_code(errno, std::generic_category()));
    }
    if (static_cast<std::size_t>(got) < text.size()) {
      text.resize(static_cast<std::size_t>(got));
      return text;
    }
    text.resize(2 * text.size());
  }
}

// Whether `url` is `folder` or lies below it, by text alone. The engine names
// every entry of the share through the destination's own path, so no system
// call (and no round trip to the server) is needed to tell.
bool liesWithin(const fs::path& url, const std::string& folder) {
  const std::string path = url.lexically_normal().string();
  if (folder == "/") {
    return path.starts_with('/');
  }
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The last component of a manifest key begins with "._": the AppleDouble
// companion files some shares show beside every file.
bool isAppleDoubleKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return key.compare(start, 2, "._") == 0;
}

}  // namespace

ContentManifest DownloadsTransferEngine::manifest(
    const fs::path& url, const std::optional<IdentitySnapshot>& identities) const {
  const IdentitySnapshot taken = identities ? IdentitySnapshot() : snapshot(url);
  const IdentitySnapshot& entries = identities ? *identities : taken;
  const std::string name = url.filename().string();

  ManifestProgress report{this, name, 0, 0};
  if (progress) {
    for (const auto& [key, entry] : entries) {
      if (entry.isRegularFile()) {
        report.total += entry.size;
      }
    }
    progress(name, 0, report.total);
  }
  const ProgressScope scope(progress ? &report : nullptr);

  ContentManifest contents;
  for (const auto& [key, entry] : entries) {
    const fs::path entryURL = key.empty() ? url : url / key;
    ItemContent content;
    if (entry.isRegularFile()) {
      const auto fork = resourceFork(entryURL);
      content.kind = "file";
      content.size = entry.size;
      content.digest = fileDigest(entryURL, entry);
      if (fork) {
        content.resourceForkSize = fork->first;
        content.resourceForkDigest = fork->second;
      }
    } else if (entry.isDirectory()) {
      content.kind = "directory";
    } else {
      content.kind = "link";
      content.link = linkText(entryURL);
      // The journal holds text only: a link it cannot record is never moved.
      if (!isValidUTF8(content.link)) {
        throw TransferFailure(validUTF8(entryURL.filename().string()) +
                              " is a link whose target is not valid UTF-8 and will remain local.");
      }
    }
    contents.emplace(key, std::move(content));
  }

  // Every entry was checked on its own; this catches entries added, removed
  // or replaced anywhere in the tree while it was read.
  if (snapshot(url) != entries) {
    throw TransferFailure(name + " changed during verification; no local cleanup was performed.");
  }
  return contents;
}

std::string DownloadsTransferEngine::fileDigest(const fs::path& url,
                                                const ItemIdentity& expected) const {
  const std::string name = url.filename().string();
  // O_NONBLOCK keeps the open from waiting for a writer should the entry have
  // been swapped for a FIFO since the snapshot; the identity check below then
  // rejects it, and the flag is dropped before reading.
  const Descriptor file(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    throw failure("Read file", url);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 ||
      static_cast<std::int64_t>(info.st_dev) != expected.device ||
      static_cast<std::uint64_t>(info.st_ino) != expected.inode) {
    throw TransferFailure(name + " changed while being checked; leaving it local.");
  }
  const int statusFlags = ::fcntl(file.get(), F_GETFL);
  if (statusFlags < 0 || ::fcntl(file.get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
    throw failure("Read file", url);
  }

  // A file inside the NAS folder may still sit in this computer's page cache,
  // written there by our own copy: flushed and dropped first, the read has to
  // fetch what the server holds. Local files are read through the cache.
  if (destination && liesWithin(url, destination->path)) {
    if (::fsync(file.get()) != 0) {
      throw failure("Flush verified file", url);
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const auto [size, digest] = digestDescriptor(file.get(), url);
  if (size != expected.size || identity(url) != expected) {
    throw TransferFailure(name + " changed during verification; leaving it local.");
  }
  return digest;
}

std::pair<std::int64_t, std::string> DownloadsTransferEngine::digestDescriptor(
    int descriptor, const fs::path& url) const {
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1) {
    throwDigestError();
  }
  // Not zero-filled: every byte hashed was first written by read().
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadBufferSize);
  ManifestProgress* const report =
      activeProgress != nullptr && activeProgress->engine == this ? activeProgress : nullptr;

  std::int64_t count = 0;
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer.get(), kReadBufferSize);
    if (got > 0) {
      if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) {
        throwDigestError();
      }
      count += got;
      if (report != nullptr && progress) {
        report->done += got;
        progress(report->name, report->done, report->total);
      }
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      throw failure("Read file", url);
    }
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throwDigestError();
  }
  return {count, lowerHex(digest, length)};
}

std::optional<std::pair<std::int64_t, std::string>> DownloadsTransferEngine::resourceFork(
    const fs::path& /*url*/) {
  // Linux file systems have no resource forks (extended attributes are
  // carried by the copy as they are); the record fields stay for the format.
  return std::nullopt;
}

bool DownloadsTransferEngine::matches(const ContentManifest& expected,
                                      const ContentManifest& actual) {
  // One walk over both sorted maps. An entry of `actual` that does not meet
  // the next expected key is either an extra "._" companion, which is
  // forgiven, or a mismatch; an expected key that was skipped over is never
  // met again, so the walk ends short of the end of `expected`.
  auto wanted = expected.begin();
  for (const auto& [key, content] : actual) {
    if (wanted != expected.end() && wanted->first == key) {
      if (!(wanted->second == content)) {
        return false;
      }
      ++wanted;
    } else if (!isAppleDoubleKey(key)) {
      return false;
    }
  }
  return wanted == expected.end();
}

}  // namespace larkferry
