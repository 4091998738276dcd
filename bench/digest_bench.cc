// SPDX-License-Identifier: GPL-3.0-or-later
// Digest throughput: SHA-256 alone (compare with `openssl speed -evp sha256`
// on the same machine), one file read and hashed as a manifest reads it, and
// two files side by side as the verification of a copy reads them, and the
// same two ways for a folder of 10,000 small files (the step probes of the
// local item's reads, which a whole move's time hides). The files live in
// the cache, as a download just written does; the figures are bytes per
// second of file data.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "engine/manifest_reader.h"
#include "platform/sha256.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFileBytes = 256 << 20;

// Two files of kFileBytes of varied bytes in a home folder of their own.
class Files {
 public:
  Files() {
    std::string pattern = (fs::temp_directory_path() / "larkferry-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    home_ = pattern;
    fs::create_directories(home_ / "Downloads");
    std::vector<char> block(1 << 20);
    for (const char* name : {"a.bin", "b.bin"}) {
      std::ofstream out(home_ / "Downloads" / name, std::ios::binary);
      for (std::int64_t written = 0; written < kFileBytes; written += std::ssize(block)) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          block[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(written) / 4099) & 0xFF);
        }
        out.write(block.data(), std::ssize(block));
      }
    }
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  const fs::path& home() const { return home_; }
  fs::path file(const char* name) const { return home_ / "Downloads" / name; }

 private:
  fs::path home_;
};

const Files& files() {
  static const Files instance;
  return instance;
}

void BM_Sha256(benchmark::State& state) {
  const std::vector<unsigned char> block(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    Sha256 hash;
    for (int i = 0; i < 64; ++i) {
      hash.update(block.data(), block.size());
    }
    benchmark::DoNotOptimize(hash.finishHex());
  }
  state.SetBytesProcessed(state.iterations() * 64 * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// One file, read a chunk ahead of its hashing: the manifest of a one-file item.
void BM_FileDigest(benchmark::State& state) {
  const DownloadsTransferEngine engine(files().home(), files().home() / "state");
  const fs::path file = files().file("a.bin");
  const IdentitySnapshot identities{{"", engine.scanner().identity(file)}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.reader().manifest(file, identities));
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_FileDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two manifests side by side: the bytes of both per second.
void BM_TwoManifestsSideBySide(benchmark::State& state) {
  const DownloadsTransferEngine engine(files().home(), files().home() / "state");
  for (auto _ : state) {
    auto [first, second] = engine.reader().sideBySide(files().file("a.bin"), files().file("b.bin"));
    benchmark::DoNotOptimize(first.get());
    benchmark::DoNotOptimize(second.get());
  }
  state.SetBytesProcessed(state.iterations() * 2 * kFileBytes);
}
BENCHMARK(BM_TwoManifestsSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two folders of 10,000 files of 16 KiB in 100 folders, as P1's small-file
// item, each read as the local item's manifest is: read 1 (the source
// before the copy) and read 5 (the held item) alone, and a pair of them side
// by side.
class SmallFiles {
 public:
  SmallFiles() {
    std::string pattern = (fs::temp_directory_path() / "larkferry-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    home_ = pattern;
    std::string bytes(16 << 10, '\0');
    for (const char* item : {"photos", "photos copy"}) {
      for (int folder = 0; folder < 100; ++folder) {
        const fs::path dir = home_ / "Downloads" / item / ("folder-" + std::to_string(folder));
        fs::create_directories(dir);
        for (int file = 0; file < 100; ++file) {
          for (std::size_t i = 0; i < bytes.size(); i += 64) {
            bytes[i] = static_cast<char>(folder * 100 + file + static_cast<int>(i));
          }
          std::ofstream(dir / ("file-" + std::to_string(file)), std::ios::binary) << bytes;
        }
      }
    }
  }
  ~SmallFiles() {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  const fs::path& home() const { return home_; }
  fs::path item(const char* name) const { return home_ / "Downloads" / name; }

 private:
  fs::path home_;
};

const SmallFiles& smallFiles() {
  static const SmallFiles instance;
  return instance;
}

void BM_SmallFilesManifest(benchmark::State& state) {
  const DownloadsTransferEngine engine(smallFiles().home(), smallFiles().home() / "state");
  const fs::path item = smallFiles().item("photos");
  const IdentitySnapshot identities = engine.scanner().snapshot(item);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.reader().manifest(item, identities));
  }
  state.SetBytesProcessed(state.iterations() * 10'000 * (16 << 10));
}
BENCHMARK(BM_SmallFilesManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The walk a manifest of the folder begins or ends with (its snapshot), alone.
void BM_SmallFilesSnapshot(benchmark::State& state) {
  const DownloadsTransferEngine engine(smallFiles().home(), smallFiles().home() / "state");
  const fs::path item = smallFiles().item("photos");
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.scanner().snapshot(item));
  }
}
BENCHMARK(BM_SmallFilesSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallFilesSideBySide(benchmark::State& state) {
  const DownloadsTransferEngine engine(smallFiles().home(), smallFiles().home() / "state");
  for (auto _ : state) {
    auto [first, second] =
        engine.reader().sideBySide(smallFiles().item("photos"), smallFiles().item("photos copy"));
    benchmark::DoNotOptimize(first.get());
    benchmark::DoNotOptimize(second.get());
  }
  state.SetBytesProcessed(state.iterations() * 2 * 10'000 * (16 << 10));
}
BENCHMARK(BM_SmallFilesSideBySide)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace larkferry
