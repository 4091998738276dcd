// SPDX-License-Identifier: GPL-3.0-or-later
// The in-use check over an item of 10,000 entries, as a transfer pass runs it
// before it moves a large folder, and over an item of one small file. With
// LARKFERRY_BENCH_KEEP_TREE set, the folder is left in place and its path printed, so other tools
// can be timed on the same tree; with LARKFERRY_BENCH_TREE=DIR, DIR is examined instead of a folder
// made here (bench/compare times lsof on the same one).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "engine/downloads_transfer_engine.h"
#include "platform/open_files.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

FileKey keyOf(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  return {status.st_dev, status.st_ino};
}

FileKeySet keysUnder(const fs::path& folder) {
  FileKeySet keys{keyOf(folder)};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    keys.insert(keyOf(entry.path()));
  }
  return keys;
}

// 100 folders of 99 files: 10,000 entries with the folders.
class Tree {
 public:
  Tree() {
    if (const char* given = ::getenv("LARKFERRY_BENCH_TREE"); given != nullptr) {
      root_ = given;
      keep_ = true;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "larkferry-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    for (int folder = 0; folder < 100; ++folder) {
      const fs::path dir = root_ / ("folder-" + std::to_string(folder));
      fs::create_directory(dir);
      for (int file = 0; file < 99; ++file) {
        std::ofstream(dir / ("file-" + std::to_string(file))) << "x";
      }
    }
    keep_ = ::getenv("LARKFERRY_BENCH_KEEP_TREE") != nullptr;
    if (keep_) {
      std::fprintf(stderr, "tree: %s\n", root_.c_str());
    }
  }
  ~Tree() {
    if (!keep_) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
  }

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  bool keep_ = false;
};

const Tree& tree() {
  static const Tree instance;
  return instance;
}

// The scan alone, nothing held: every process is examined to the end.
void BM_ScanWithPreparedKeys(benchmark::State& state) {
  const FileKeySet keys = keysUnder(tree().root());
  for (auto _ : state) {
    benchmark::DoNotOptimize(anyProcessHolds(keys));
  }
  state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_ScanWithPreparedKeys)->Unit(benchmark::kMillisecond);

// The whole check as a caller meets it: walk the item for its keys, then scan.
void BM_WalkAndScan(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(anyProcessHolds(keysUnder(tree().root())));
  }
}
BENCHMARK(BM_WalkAndScan)->Unit(benchmark::kMillisecond);

// The engine's own test, as a transfer asks it: identity, snapshot of the
// folder, then the scan.
void BM_EngineIsInUse(benchmark::State& state) {
  const fs::path home = tree().root().parent_path();
  const DownloadsTransferEngine engine(home, home / ".larkferry-bench-state");
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.scanner().isInUse(tree().root()));
  }
}
BENCHMARK(BM_EngineIsInUse)->Unit(benchmark::kMillisecond);

// A small item, as most downloads are: one file of 16 KiB.
class SmallItem {
 public:
  SmallItem() : file_(tree().root().parent_path() / "larkferry-bench-small-item.bin") {
    std::ofstream(file_) << std::string(16 * 1024, 'x');
  }
  ~SmallItem() {
    std::error_code ignored;
    fs::remove(file_, ignored);
  }
  const fs::path& file() const { return file_; }

 private:
  fs::path file_;
};

// The whole scan for the small item's one key: every process's descriptors,
// folders and memory maps.
void BM_ScanOneFile(benchmark::State& state) {
  const SmallItem item;
  const FileKeySet keys{keyOf(item.file())};
  for (auto _ : state) {
    benchmark::DoNotOptimize(anyProcessHolds(keys));
  }
}
BENCHMARK(BM_ScanOneFile)->Unit(benchmark::kMillisecond);

// The engine's test of the small item: the file proven open nowhere, then
// every process's descriptors and folders, its maps left unread.
void BM_EngineIsInUseOneFile(benchmark::State& state) {
  const SmallItem item;
  const fs::path home = tree().root().parent_path();
  const DownloadsTransferEngine engine(home, home / ".larkferry-bench-state");
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.scanner().isInUse(item.file()));
  }
}
BENCHMARK(BM_EngineIsInUseOneFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace larkferry
