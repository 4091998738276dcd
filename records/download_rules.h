// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The user's rules for what happens to each item of Downloads, and the one
// reader and writer of their file that both fronts use.
//
// A rule matches an item by a name pattern (records/name_pattern.h, letter
// case ignored unless the rule says otherwise), by a list of extensions
// (".iso", "tar.gz"; always without regard to case) and by its kind (file or
// folder); every condition a rule gives must hold, and it gives at least one.
// It then keeps the item local, moves it to a subfolder of the NAS folder
// ("Videos", "Installers/2027") or to another NAS folder. Rules are tried in
// order and the first that matches decides; an item no rule matches goes to
// the NAS folder.
//
// The file: rules.json beside the settings file (records/user_settings.h),
//   {
//     "rules": [
//       {"pattern": "*.iso", "action": "keepLocal"},
//       {"extensions": ["mkv", "mp4"], "action": "moveToSubfolder", "subfolder": "Videos"},
//       {"kind": "folder", "pattern": "Steam*", "caseSensitive": true,
//        "action": "moveToFolder", "folder": "/mnt/games",
//        "share": {"mountPoint": "/mnt", "mountSource": "//nas/games", "fileSystem": "smbfs"}}
//     ],
//     "unfinishedEndings": [".dlpart"]
//   }
// "share" is what the folder's share was when the rule was made; without it
// the share is measured whenever the rule is applied. "unfinishedEndings"
// adds to the built-in list (records/unfinished_downloads.h).
//
// A file that cannot be read or has a mistake in it is refused as a whole:
// `readRules` then gives rules that keep every item local, with one sentence
// that names the rule and what is wrong. A missing file is no rules at all.
// A JSON file is used rather than a section of the settings file
// (records/user_settings.h): an ordered list of records is its natural form,
// where INI would need numbered keys per member, and the application's
// settings object rewrites the settings file from its own copy, which would
// drop a rule larkferryctl wrote meanwhile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/name_pattern.h"
#include "records/nas_destination.h"
#include "records/transfer_failure.h"
#include "records/unfinished_downloads.h"

namespace larkferry {

enum class ItemKind { file, folder };

struct DownloadRule {
  enum class Action { keepLocal, moveToSubfolder, moveToFolder };

  std::optional<std::string> pattern{};
  bool caseSensitive = false;             // for the pattern
  std::vector<std::string> extensions{};  // as written: "iso", ".iso", "tar.gz"
  std::optional<ItemKind> kind{};

  Action action = Action::keepLocal;
  std::string subfolder{};  // moveToSubfolder: relative to the NAS folder
  // moveToFolder: `path`, and the share it was measured on when that was
  // recorded (empty mountPoint: measured when applied).
  NASDestination folder{};

  bool operator==(const DownloadRule&) const = default;

  // What it matches, for a person: "*.iso", ".mkv .mp4", "folders Steam*".
  std::string describeMatch() const;
  // What it does: "stays local", "NAS/Videos", "/mnt/games".
  std::string describeAction() const;
  // What is wrong with the rule on its own, as the rest of a sentence that
  // begins with the rule ("has a pattern that is empty", "matches nothing:
  // it needs a pattern, extensions or a kind"); nothing when it can be used.
  std::optional<std::string> problem() const;
};

// What the file holds, its structure read but its rules not yet checked.
struct RulesDocument {
  std::vector<DownloadRule> rules{};
  std::vector<std::string> unfinishedEndings{};

  bool operator==(const RulesDocument&) const = default;
};

// The decision for one item.
struct RuleChoice {
  enum class Destination { nasFolder, keepLocal, subfolder, otherFolder };
  Destination destination = Destination::nasFolder;
  std::optional<std::size_t> rule{};  // index of the deciding rule; none: no rule matched
  std::string subfolder{};            // for subfolder
  NASDestination folder{};            // for otherFolder
  std::string reason{};               // keepLocal because the rules are refused: the sentence

  bool operator==(const RuleChoice&) const = default;
};

// Checked rules, ready to decide.
class DownloadRules {
 public:
  // No rules: every item goes to the NAS folder, the built-in endings only.
  DownloadRules() = default;
  // Throws TransferFailure with the sentence naming the first rule (or
  // ending) that is wrong.
  explicit DownloadRules(RulesDocument document);
  // Rules that keep every item local, because of `sentence`.
  static DownloadRules refused(std::string sentence);

  RuleChoice choose(std::string_view name, ItemKind kind) const;

  const RulesDocument& document() const { return document_; }
  // Set when the rules are refused; every choice is then keepLocal.
  const std::optional<std::string>& refusal() const { return refusal_; }
  const UnfinishedEndings& unfinishedEndings() const { return endings_; }

 private:
  RulesDocument document_;
  std::vector<std::optional<NamePattern>> patterns_;  // one per rule
  UnfinishedEndings endings_;
  std::optional<std::string> refusal_;
};

// rules.json in the folder of userSettingsFile(home).
std::filesystem::path rulesFile(const std::filesystem::path& home);

// The document in `file`; an empty one when the file does not exist. Throws
// TransferFailure when it cannot be read or is not of the shape above (the
// sentence names the rule and member).
RulesDocument readRulesDocument(const std::filesystem::path& file);

// The document that `text`, the bytes of `file`, holds; throws as
// readRulesDocument does.
RulesDocument parseRulesDocument(const std::filesystem::path& file, std::string_view text);

// The checked rules of `file`; never throws: a file that cannot be read or
// has a mistake gives DownloadRules::refused with the sentence.
DownloadRules readRules(const std::filesystem::path& file);

// Checks `document` (throws as DownloadRules does) and replaces `file` with
// it whole (platform/replace_file.h), making the folder if needed.
void writeRules(const std::filesystem::path& file, const RulesDocument& document);

// The JSON text of `document`, as writeRules writes it.
std::string encodeRules(const RulesDocument& document);

}  // namespace larkferry
