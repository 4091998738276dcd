// SPDX-License-Identifier: GPL-3.0-or-later
// The rules file as the Rules window edits it: see app/rules_editor.h.

#include "app/rules_editor.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/directory.h"
#include "records/transfer_failure.h"

namespace larkferry {

namespace fs = std::filesystem;

std::vector<DownloadsEntry> downloadsEntries(const fs::path& folder) {
  std::vector<DownloadsEntry> entries;
  std::vector<std::string> names;
  try {
    names = listDirectory(folder);
  } catch (const std::exception&) {
    return entries;
  }
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    if (name.starts_with('.'))
      continue;
    struct stat info {};
    const bool folderKind = ::lstat((folder / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    entries.push_back(
        DownloadsEntry{std::move(name), folderKind ? ItemKind::folder : ItemKind::file});
  }
  return entries;
}

namespace {

// The rule alone, checked: nothing for a rule that cannot be used.
std::optional<DownloadRules> usable(const DownloadRule& rule) {
  if (rule.problem())
    return std::nullopt;
  try {
    return DownloadRules(RulesDocument{.rules = {rule}, .unfinishedEndings = {}});
  } catch (const TransferFailure&) {
    return std::nullopt;
  }
}

bool matches(const DownloadRules& alone, const DownloadsEntry& entry) {
  return alone.choose(entry.name, entry.kind).rule.has_value();
}

}  // namespace

RuleMatches matchRules(const std::vector<DownloadRule>& rules,
                       const std::vector<DownloadsEntry>& entries) {
  std::vector<std::optional<DownloadRules>> checked;
  checked.reserve(rules.size());
  for (const DownloadRule& rule : rules)
    checked.push_back(usable(rule));
  RuleMatches result;
  result.decided.resize(rules.size());
  for (const DownloadsEntry& entry : entries) {
    const auto decider = std::find_if(checked.begin(), checked.end(), [&](const auto& alone) {
      return alone && matches(*alone, entry);
    });
    if (decider == checked.end())
      result.unmatched.push_back(entry.name);
    else
      result.decided[static_cast<std::size_t>(decider - checked.begin())].push_back(entry.name);
  }
  return result;
}

std::vector<std::string> matchesOf(const DownloadRule& rule,
                                   const std::vector<DownloadsEntry>& entries) {
  std::vector<std::string> names;
  if (const std::optional<DownloadRules> alone = usable(rule)) {
    for (const DownloadsEntry& entry : entries) {
      if (matches(*alone, entry))
        names.push_back(entry.name);
    }
  }
  return names;
}

RulesEditor::RulesEditor(fs::path file) : file_(std::move(file)) {
  reload();
}

RulesEditor::FileBytes RulesEditor::bytesOnDisk() const {
  std::error_code error;
  if (fs::symlink_status(file_, error).type() == fs::file_type::not_found)
    return FileBytes{};
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return FileBytes{.exists = true, .readable = static_cast<bool>(in), .bytes = text.str()};
}

bool RulesEditor::reload() {
  FileBytes read = bytesOnDisk();
  const bool changed = read != read_;
  read_ = std::move(read);
  document_ = RulesDocument{};
  readable_ = true;
  refusal_.reset();
  try {
    if (read_.exists) {
      // A file that cannot be read is refused by the reader, with its sentence.
      document_ =
          read_.readable ? parseRulesDocument(file_, read_.bytes) : readRulesDocument(file_);
    }
  } catch (const TransferFailure& refusal) {
    readable_ = false;
    refusal_ = refusal.what();
    return changed;
  }
  try {
    const DownloadRules checked(document_);
  } catch (const TransferFailure& refusal) {
    refusal_ = refusal.what();
  }
  return changed;
}

void RulesEditor::save(std::vector<DownloadRule> rules) {
  if (bytesOnDisk() != read_) {
    reload();
    throw TransferFailure(
        "The rules file changed since this window read it, so nothing was saved. It has been read "
        "again: make the change again.");
  }
  if (!readable_) {
    throw TransferFailure(refusal_.value_or("The rules file cannot be read."));
  }
  RulesDocument document = document_;
  document.rules = std::move(rules);
  writeRules(file_, document);
  reload();
}

fs::path RulesEditor::setAsidePath() const {
  return fs::path(file_.string() + ".unreadable");
}

void RulesEditor::setAsideAndStartAnew() {
  std::error_code error;
  if (fs::symlink_status(file_, error).type() != fs::file_type::not_found)
    fs::rename(file_, setAsidePath());
  reload();
}

}  // namespace larkferry
