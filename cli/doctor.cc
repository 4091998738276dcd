// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/doctor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/sha256.h"
#include "platform/utf8.h"
#include "records/json_codec.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;

struct StateFile {
  const char* label;   // what the file is, for a person
  const char* name;    // in the state folder
  const char* ifLost;  // what to do, or what it costs, when it cannot be read
  bool proof;          // the journal: never set aside while items are held
  // Reads the text (of the file in `folder`) and says what it holds; throws
  // when it cannot.
  std::function<std::string(const std::string& text, const fs::path& folder)> summary;
};

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::optional<std::string> readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw std::runtime_error(std::string("It could not be read: ") + std::strerror(errno) + ".");
  }
  return text.str();
}

// The steps the log holds after the journal file, read as the engine reads
// them: only a log whose header names the journal file's bytes is read, and
// an append cut short at its end is ignored.
std::string journalLogSummary(const std::string& text, const fs::path& folder) {
  const std::string journal = readText(folder / "downloads-transfers.json").value_or("");
  const JournalLogReading log = readJournalLog(text, sha256Hex(journal));
  if (!log.follows) {
    return "folded into the journal file";
  }
  std::map<std::string, bool> unfinished;  // by transfer, as its last step left it
  for (const TransferReceipt& receipt : log.receipts) {
    if (!receipt.isValid()) {
      throw DecodeError("The transfer " + receipt.id + " is not a valid entry.");
    }
    unfinished[receipt.id] = receipt.isActive();
  }
  std::string said = plural(log.receipts.size(), "step", "steps") + " after the journal file";
  if (!unfinished.empty()) {
    said += ", of " + plural(unfinished.size(), "transfer", "transfers") + ", " +
            std::to_string(std::count_if(unfinished.begin(), unfinished.end(),
                                         [](const auto& entry) { return entry.second; })) +
            " unfinished";
  }
  if (const std::size_t cut = text.size() - log.wholeLength; cut > 0) {
    said += "; the last " + plural(cut, "byte", "bytes") +
            " are an append a crash or power cut stopped, ignored";
  }
  return said;
}

const std::vector<StateFile>& stateFiles() {
  static const std::vector<StateFile> files = {
      {"journal", "downloads-transfers.json",
       "The journal is what lets an interrupted move finish safely: while it cannot be read, "
       "nothing is moved and no local file is removed. Keep it until every item held in the "
       "middle of a move is back in Downloads.",
       true,
       [](const std::string& text, const fs::path&) {
         const auto journal = decode<TransferJournal>(text);
         const auto unfinished = std::count_if(journal.receipts.begin(), journal.receipts.end(),
                                               [](const auto& r) { return r.isActive(); });
         for (const auto& receipt : journal.receipts) {
           if (!receipt.isValid()) {
             throw DecodeError("The transfer " + receipt.id + " is not a valid entry.");
           }
         }
         return plural(journal.receipts.size(), "transfer", "transfers") + ", " +
                std::to_string(unfinished) + " unfinished";
       }},
      {"journal's log", "downloads-transfers.log",
       "The log holds the latest steps of the journal: while it cannot be read, nothing is moved "
       "and no local file is removed. Keep it until every item held in the middle of a move is "
       "back in Downloads.",
       true, journalLogSummary},
      {"NAS folder", "downloads-transfer-settings.json",
       "Choose the NAS folder again: larkferryctl set-destination PATH replaces the file.", false,
       [](const std::string& text, const fs::path&) {
         return decode<NASDestination>(text).place();
       }},
      {"arrivals", "downloads-arrivals.json",
       "It holds only when each item was first seen: the next command sets it aside and "
       "rebuilds it, and items in Downloads wait anew.",
       false,
       [](const std::string& text, const fs::path&) {
         return "first seen times of " + plural(decode<ArrivalMap>(text).size(), "item", "items");
       }},
      {"retries", "downloads-retries.json",
       "It holds only the back-off of failing items: the next pass sets it aside and rebuilds "
       "it.",
       false,
       [](const std::string& text, const fs::path&) {
         const auto records = nlohmann::json::parse(text, nullptr, false);
         if (!records.is_object()) {
           throw DecodeError("The data is not a JSON object.");
         }
         return plural(records.size(), "item", "items") + " backing off";
       }},
  };
  return files;
}

// The JSON reader's reason without its own tag ("[json.exception.parse_error.101] ").
std::string withoutParserTag(std::string reason) {
  const std::size_t tag = reason.find("[json.exception.");
  const std::size_t end = tag == std::string::npos ? tag : reason.find("] ", tag);
  if (end != std::string::npos) {
    reason.erase(tag, end + 2 - tag);
  }
  return reason;
}

// Hidden folders of Downloads that hold an item in the middle of its move.
std::vector<std::string> heldItems(const fs::path& downloads) {
  std::vector<std::string> held;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(downloads, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".nas-download-pending-")) {
      held.push_back(name);
    }
  }
  std::sort(held.begin(), held.end());
  return held;
}

}  // namespace

int runDoctor(const DoctorOptions& options, std::ostream& out) {
  out << "State folder: " << options.stateDirectory.string() << "\n";
  bool allReadable = true;
  std::vector<std::string> advice;
  for (const StateFile& file : stateFiles()) {
    const fs::path path = options.stateDirectory / file.name;
    std::string health;
    bool readable = true;
    try {
      const auto text = readText(path);
      health = text ? "ok: " + file.summary(*text, options.stateDirectory) : "none yet";
    } catch (const std::exception& error) {
      readable = false;
      health = "unreadable: " + withoutParserTag(error.what());
    }
    out << "  " << file.label << " (" << file.name << "): " << displayableUTF8(health) << "\n";
    if (readable) {
      continue;
    }
    std::string said = std::string("The ") + file.label + " file " + path.string() +
                       " cannot be read. " + file.ifLost;
    const std::vector<std::string> held =
        file.proof ? heldItems(options.downloads) : std::vector<std::string>{};
    if (file.proof && !held.empty()) {
      said += " These hidden folders of " + options.downloads.string() +
              " hold items in the middle of a move; move what each holds back into Downloads:";
      for (const auto& name : held) {
        said += "\n    " + displayableUTF8(name);
      }
      said += "\nThen run larkferryctl doctor --set-aside.";
    } else if (options.setAside) {
      fs::path aside = path;
      aside += ".unreadable";
      if (::rename(path.c_str(), aside.c_str()) == 0) {
        said += " It was set aside as " + aside.filename().string() + ".";
        readable = true;
      } else {
        said += std::string(" It could not be set aside: ") + std::strerror(errno) + ".";
      }
    } else if (file.proof) {
      said += std::string(
                  " No item is held in Downloads now, so every local item is whole under its own "
                  "name: larkferryctl doctor --set-aside moves the ") +
              file.label +
              " aside, and the next pass starts a new one. Unfinished copies stay on the NAS as "
              "hidden .nas-download-copy-… folders, which may be deleted.";
    }
    allReadable = allReadable && readable;
    advice.push_back(std::move(said));
  }
  for (const StateFile& file : stateFiles()) {
    fs::path aside = options.stateDirectory / file.name;
    aside += ".unreadable";
    std::error_code error;
    if (fs::exists(aside, error)) {
      advice.push_back(aside.string() +
                       " is an unreadable copy set aside earlier, kept for a look; it may be "
                       "deleted.");
    }
  }
  for (const auto& text : advice) {
    out << "\n" << text << "\n";
  }
  if (advice.empty()) {
    out << "Every state file is readable.\n";
  }
  return allReadable ? 0 : 1;
}

}  // namespace larkferry
