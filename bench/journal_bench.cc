// SPDX-License-Identifier: GPL-3.0-or-later
// The journal's cost as it grows: writing it (an item's every step writes it
// whole) and reading it (every pass and every status read reloads it). A
// receipt of a folder of 10,000 files holds 10,000 identities and 10,000
// contents, about 4.5 MB of text; the journal keeps up to 200 finished ones.
//
// Encode and EncodeAsDocument give the same bytes; the second builds a JSON
// document first, as the journal was once written. EncodeOneChanged writes
// it as save() does, again and again with one small receipt changed. Reload
// reads a journal file that has not changed since the last reload (the
// application at rest); ReloadChanged one that has, every time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "engine/downloads_transfer_engine.h"
#include "records/json_codec.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerReceipt = 10'000;

TransferReceipt folderReceipt(int number) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", number);
  TransferReceipt receipt{
      id, "photos " + std::to_string(number), {}, "photos", {}, {}, Phase::complete};
  receipt.destination = {"/run/user/1000/gvfs/smb-share:server=nas,share=media/Downloads",
                         "/run/user/1000/gvfs/smb-share:server=nas,share=media", "//nas/media",
                         "cifs"};
  receipt.identities[""] = ItemIdentity{64769, 1'000'000, 040755, 4096, 1'765'000'000, 0, 0};
  receipt.contents[""] = ItemContent{EntryKind::directory, 0, "", "", {}, {}};
  for (int file = 0; file < kFilesPerReceipt; ++file) {
    char key[32];
    std::snprintf(key, sizeof key, "set-%03d/IMG_%05d.jpg", file / 100, file);
    receipt.identities[key] = ItemIdentity{64769,
                                           static_cast<std::uint64_t>(2'000'000 + file),
                                           0100644,
                                           16384 + file,
                                           1'765'000'000 + file,
                                           123'456'789,
                                           0};
    char digest[65];
    std::snprintf(digest, sizeof digest, "%064x", file * 2654435761U);
    receipt.contents[key] = ItemContent{EntryKind::file, 16384 + file, digest, "", {}, {}};
  }
  return receipt;
}

TransferJournal journalOf(int receipts) {
  TransferJournal journal;
  for (int number = 0; number < receipts; ++number) {
    journal.receipts.push_back(folderReceipt(number));
  }
  return journal;
}

void Encode(benchmark::State& state) {
  const TransferJournal journal = journalOf(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = encode(journal).size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(Encode)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void EncodeAsDocument(benchmark::State& state) {
  const TransferJournal journal = journalOf(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = encodePretty(toJson(journal)).size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(EncodeAsDocument)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// What save() does: the journal written again with one small receipt changed,
// the finished folders kept as they were.
void EncodeOneChanged(benchmark::State& state) {
  TransferJournal journal = journalOf(static_cast<int>(state.range(0)));
  TransferReceipt small = folderReceipt(99);
  small.identities.erase(std::next(small.identities.begin()), small.identities.end());
  small.contents.erase(std::next(small.contents.begin()), small.contents.end());
  journal.receipts.insert(journal.receipts.begin(), small);
  JournalWriter writer;
  std::size_t bytes = 0;
  bool holding = false;
  for (auto _ : state) {
    journal.receipts.front().phase = (holding = !holding) ? Phase::holding : Phase::verified;
    bytes = writer.encode(journal).size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(EncodeOneChanged)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void Decode(benchmark::State& state) {
  const std::string text = encode(journalOf(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode<TransferJournal>(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Decode)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// A home whose state folder holds a journal of `receipts` folders.
class Home {
 public:
  explicit Home(int receipts) {
    std::string pattern = (fs::temp_directory_path() / "larkferry-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    fs::create_directories(root_ / "home" / "Downloads");
    fs::create_directories(root_ / "state");
    std::ofstream(root_ / "mountinfo") << "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    journal_ = journalOf(receipts);
    writeJournal();
    engine_ = std::make_unique<DownloadsTransferEngine>(root_ / "home", root_ / "state",
                                                        DownloadsTransferEngine::LogSink{},
                                                        MountTable(root_ / "mountinfo"));
  }
  ~Home() {
    engine_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  DownloadsTransferEngine& engine() { return *engine_; }
  // Writes the journal again with another version, so that its bytes differ.
  void changeJournal() {
    ++journal_.version;
    writeJournal();
  }

 private:
  void writeJournal() {
    std::ofstream(root_ / "state" / "downloads-transfers.json", std::ios::trunc)
        << encode(journal_);
  }

  fs::path root_;
  TransferJournal journal_;
  std::unique_ptr<DownloadsTransferEngine> engine_;
};

void Reload(benchmark::State& state) {
  Home home(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    home.engine().reload();
  }
}
BENCHMARK(Reload)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void ReloadChanged(benchmark::State& state) {
  Home home(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    home.changeJournal();
    state.ResumeTiming();
    home.engine().reload();
  }
}
BENCHMARK(ReloadChanged)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace larkferry
