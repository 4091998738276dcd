// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The rules file as the Rules window edits it, and what the rules decide for
// the items of Downloads now. Qt-free; used on the main thread.
//
// The file is read and written by records/download_rules.h, the reader and
// writer larkferryctl uses: every save checks the whole document and replaces
// the file whole. The editor never writes over what it has not read: a save
// first reads the file again, and when it no longer holds the bytes the
// editor read (larkferryctl or a text editor changed it meanwhile), nothing is
// written, the file is read again and the save fails with a sentence. A file
// that cannot be read as rules at all is replaced only through
// setAsideAndStartAnew(), which keeps it under another name.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/download_rules.h"

namespace larkferry {

// One visible item of Downloads, as the rules see it.
struct DownloadsEntry {
  std::string name;
  ItemKind kind = ItemKind::file;

  bool operator==(const DownloadsEntry&) const = default;
};

// The visible entries of `folder` (no leading "."), sorted by name, links
// not followed; empty when the folder cannot be listed.
std::vector<DownloadsEntry> downloadsEntries(const std::filesystem::path& folder);

// Which rule decides each entry, first match first, as a pass would choose:
// `decided[i]` lists the entries rule i decides, `unmatched` those no rule
// matches. A rule that cannot be used (DownloadRule::problem) decides none.
struct RuleMatches {
  std::vector<std::vector<std::string>> decided;
  std::vector<std::string> unmatched;
};
RuleMatches matchRules(const std::vector<DownloadRule>& rules,
                       const std::vector<DownloadsEntry>& entries);

// The names among `entries` that `rule` matches on its own, whatever the
// rules before it; empty for a rule that cannot be used.
std::vector<std::string> matchesOf(const DownloadRule& rule,
                                   const std::vector<DownloadsEntry>& entries);

class RulesEditor {
 public:
  // Reads `file` (a missing file is no rules).
  explicit RulesEditor(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }

  // Reads the file again. Returns whether what it holds changed.
  bool reload();

  // The rules the file holds; empty when it cannot be read as rules.
  const std::vector<DownloadRule>& rules() const { return document_.rules; }
  // Whether the file could be read as rules: false when it is not JSON, not
  // of the rules' shape, or cannot be read (refusal() says why).
  bool readable() const { return readable_; }
  // The sentence that refuses the file or a rule in it: every item then
  // stays local. Nothing while the rules are in force.
  const std::optional<std::string>& refusal() const { return refusal_; }

  // Replaces the rules with `rules`, keeping the file's other members (the
  // unfinished endings it adds). Throws TransferFailure with the sentence
  // when a rule is wrong (the file then stays as it was), when the file
  // cannot be read as rules, or when it changed since it was read (it is
  // then read again); std::system_error when it cannot be written.
  void save(std::vector<DownloadRule> rules);

  // Renames the file to rules.json.unreadable beside it (replacing an earlier
  // one) and starts with no rules. For a file that cannot be read as rules,
  // at the user's explicit request. Throws std::filesystem::filesystem_error.
  void setAsideAndStartAnew();
  std::filesystem::path setAsidePath() const;

 private:
  struct FileBytes {
    bool exists = false;
    bool readable = false;
    std::string bytes{};
    bool operator==(const FileBytes&) const = default;
  };
  FileBytes bytesOnDisk() const;

  std::filesystem::path file_;
  FileBytes read_;  // as last read
  RulesDocument document_;
  bool readable_ = true;
  std::optional<std::string> refusal_;
};

}  // namespace larkferry
