// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the state files the engine reads at start and at
// every locked operation: the journal, the arrivals and the settings.
//
// Input: one selector byte (its value modulo 3: 0 journal, 1 arrivals,
// 2 settings), then the file's bytes. The bytes are written as that file in a
// state folder of their own, and an engine is made on it, as larkferryctl
// does at start. What may come out:
//   accepted  the records read back; written again the way the engine writes
//             them, they must be read as the very same records (and a
//             journal's records, valid or not, are written by its own
//             writer as the very bytes of their JSON document);
//   refused   the journal with "The transfer journal could not be read. ..."
//             or "... contains an invalid entry. ...", the other two with a
//             DecodeError naming the file.
// Anything else (another exception, a crash, a sanitizer report, a hang) is
// a finding: the target aborts.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/downloads_transfer_engine.h"

namespace fs = std::filesystem;
using larkferry::ArrivalMap;
using larkferry::DecodeError;
using larkferry::DownloadsTransferEngine;
using larkferry::NASDestination;
using larkferry::TransferFailure;
using larkferry::TransferJournal;

namespace {

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "state_file_fuzzer: %s\n", what.c_str());
  std::abort();
}

// A home with Downloads and a state folder, made once per process.
const fs::path& root() {
  static const fs::path made = [] {
    std::string pattern = (fs::temp_directory_path() / "larkferry-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      finding("mkdtemp failed");
    }
    fs::create_directories(fs::path(pattern) / "home" / "Downloads");
    fs::create_directories(fs::path(pattern) / "state");
    std::ofstream(fs::path(pattern) / "mountinfo")
        << "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    std::atexit([] { fs::remove_all(root()); });
    return fs::path(pattern);
  }();
  return made;
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  if (!file) {
    finding("could not write " + path.string());
  }
}

template <class Record>
void expectRoundTrip(const Record& record, const char* what) {
  try {
    if (larkferry::decode<Record>(larkferry::encode(record)) != record) {
      finding(std::string("the ") + what + " read back differs from the one written");
    }
  } catch (const std::exception& error) {
    finding(std::string("the ") + what + " as written cannot be read back: " + error.what());
  }
}

// The journal is written straight from its records; the bytes must be those
// of the records' document, or the same refusal.
void expectWrittenAsItsDocument(const std::string& bytes) {
  TransferJournal journal;
  try {
    journal = larkferry::decode<TransferJournal>(bytes);
  } catch (const DecodeError&) {
    return;
  }
  std::string document;
  std::string refusal;
  try {
    document = larkferry::encodePretty(larkferry::toJson(journal));
  } catch (const nlohmann::json::exception& error) {
    refusal = error.what();
  }
  try {
    if (larkferry::encode(journal) != document || !refusal.empty()) {
      finding("the journal is not written as its document");
    }
  } catch (const nlohmann::json::exception& error) {
    if (error.what() != refusal) {
      finding(std::string("the journal is refused unlike its document: ") + error.what());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const fs::path state = root() / "state";
  const fs::path files[] = {state / "downloads-transfers.json", state / "downloads-arrivals.json",
                            state / "downloads-transfer-settings.json"};
  for (const auto& file : files) {
    fs::remove(file);
  }
  const int chosen = data[0] % 3;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  writeBytes(files[chosen], bytes);
  if (chosen == 0) {
    expectWrittenAsItsDocument(bytes);
  }

  try {
    DownloadsTransferEngine engine(root() / "home", state, {},
                                   larkferry::MountTable(root() / "mountinfo"));
    engine.reload();
    expectRoundTrip(engine.store().journal(), "journal");
    expectRoundTrip(engine.store().arrivals(), "arrivals");
    if (engine.store().destination()) {
      expectRoundTrip(*engine.store().destination(), "destination");
    }
  } catch (const TransferFailure& failure) {
    const std::string message = failure.message();
    if (chosen != 0 || !(message.starts_with("The transfer journal could not be read.") ||
                         message.starts_with("The transfer journal contains an invalid entry."))) {
      finding("unexpected refusal: " + message);
    }
  } catch (const DecodeError& error) {
    if (chosen == 0 ||
        !std::string(error.what()).starts_with(files[chosen].string() + " could not be read.")) {
      finding(std::string("unexpected decode error: ") + error.what());
    }
  } catch (const std::exception& error) {
    finding(std::string("unexpected exception: ") + error.what());
  }
  return 0;
}
