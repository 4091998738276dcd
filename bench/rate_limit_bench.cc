// SPDX-License-Identifier: GPL-3.0-or-later
// The rate limit with a stopwatch: a copy of 200 MB at 20 MB/s (as a
// transfer copies an item into its staging entry) should take 10 s, and
// 9-11 s passes. The folder is a temporary one, or LARKFERRY_BENCH_FOLDER (a
// folder on a share, say).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/copy_tree.h"
#include "platform/rate_limit.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFileBytes = 200'000'000;
constexpr double kRate = 20'000'000;  // 20 MB/s

class Folder {
 public:
  Folder() {
    const char* chosen = std::getenv("LARKFERRY_BENCH_FOLDER");
    std::string pattern = ((chosen != nullptr ? fs::path(chosen) : fs::temp_directory_path()) /
                           "larkferry-rate-XXXXXX")
                              .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    std::vector<char> block(1 << 20);
    std::ofstream out(source(), std::ios::binary);
    for (std::int64_t written = 0; written < kFileBytes;) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(written) / 4099) & 0xFF);
      }
      const auto length = std::min<std::int64_t>(std::ssize(block), kFileBytes - written);
      out.write(block.data(), length);
      written += length;
    }
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path source() const { return root_ / "source.bin"; }
  fs::path target() const { return root_ / "copy.bin"; }

 private:
  fs::path root_;
};

void BM_CopyAtTwentyMegabytesPerSecond(benchmark::State& state) {
  const Folder folder;
  for (auto _ : state) {
    RateLimit limit(kRate);
    copyTree(folder.source(), folder.target(), kFileBytes, {}, &limit);
    state.PauseTiming();
    fs::remove(folder.target());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_CopyAtTwentyMegabytesPerSecond)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace larkferry
