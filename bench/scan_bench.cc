// SPDX-License-Identifier: GPL-3.0-or-later
// What a transfer pass does over a large Downloads before any item is ready:
// the snapshot of every item, its fingerprint, and the whole steady-state
// pass (nothing changed since the last one, so nothing is written). Downloads
// holds 50,000 entries in 200 items; the NAS folder is a local folder that a
// mount table declares an SMB share.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "engine/downloads_transfer_engine.h"
#include "platform/directory.h"
#include "records/identity_fingerprint.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

constexpr int kItems = 200;
constexpr int kFilesPerItem = 249;  // with its folder, 250 entries an item

class World {
 public:
  World() {
    std::string pattern = (fs::temp_directory_path() / "larkferry-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    fs::create_directories(root_ / "home" / "Downloads");
    fs::create_directories(root_ / "share" / "Transfers");
    std::ofstream(root_ / "mountinfo")
        << "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        << "50 1 0:50 / " << (root_ / "share").string()
        << " rw,relatime shared:9 - cifs //server/share rw,vers=3.1.1\n";
    const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    for (int item = 0; item < kItems; ++item) {
      const fs::path folder = downloads() / ("item-" + std::to_string(item));
      fs::create_directory(folder);
      for (int file = 0; file < kFilesPerItem; ++file) {
        const fs::path path = folder / ("file-" + std::to_string(file));
        std::ofstream(path) << "x";
        ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
      }
      ::utimensat(AT_FDCWD, folder.c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path downloads() const { return root_ / "home" / "Downloads"; }

  // An engine with the NAS folder chosen, as the pass finds it.
  std::unique_ptr<DownloadsTransferEngine> engine() const {
    auto made = std::make_unique<DownloadsTransferEngine>(home(), root_ / "state",
                                                          DownloadsTransferEngine::LogSink(),
                                                          MountTable(root_ / "mountinfo"));
    if (!made->store().destination()) {
      made->setDestination(root_ / "share" / "Transfers");
    }
    return made;
  }

 private:
  fs::path root_;
};

const World& world() {
  static const World instance;
  return instance;
}

std::map<std::string, IdentitySnapshot> snapshotAll(const DownloadsTransferEngine& engine) {
  std::map<std::string, IdentitySnapshot> snapshots;
  for (const std::string& name : listDirectory(world().downloads())) {
    IdentitySnapshot snapshot;
    engine.scanner().visit(world().downloads() / name, "", snapshot, UnfinishedNames::refused);
    snapshots.emplace(name, std::move(snapshot));
  }
  return snapshots;
}

void BM_SnapshotAllItems(benchmark::State& state) {
  const auto engine = world().engine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(snapshotAll(*engine));
  }
  state.SetItemsProcessed(state.iterations() * kItems * (kFilesPerItem + 1));
}
BENCHMARK(BM_SnapshotAllItems)->Unit(benchmark::kMillisecond);

// The fingerprint the pass keeps of each item to tell when it last changed.
void BM_FingerprintAllItems(benchmark::State& state) {
  const auto snapshots = snapshotAll(*world().engine());
  for (auto _ : state) {
    for (const auto& [name, snapshot] : snapshots) {
      benchmark::DoNotOptimize(identityFingerprint(snapshot));
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems * (kFilesPerItem + 1));
}
BENCHMARK(BM_FingerprintAllItems)->Unit(benchmark::kMillisecond);

// A whole automatic pass after the first one: every item seen, none ready.
void BM_SteadyStatePass(benchmark::State& state) {
  const auto engine = world().engine();
  engine->run(PassKind::automatic);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine->run(PassKind::automatic));
  }
  state.SetItemsProcessed(state.iterations() * kItems * (kFilesPerItem + 1));
}
BENCHMARK(BM_SteadyStatePass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace larkferry
