// SPDX-License-Identifier: GPL-3.0-or-later
// `larkferryctl rules`: see cli/rules_command.h.

#include "cli/rules_command.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/usage.h"
#include "platform/utf8.h"
#include "records/download_rules.h"

namespace larkferry::cli {

namespace fs = std::filesystem;

const char* const kRulesHelp =
    R"(Usage: larkferryctl rules list [--json]
       larkferryctl rules add [--at N] MATCH... ACTION
       larkferryctl rules remove N
       larkferryctl rules move N TO

Rules decide what happens to each finished item of Downloads. They are tried
in order and the first that matches decides; an item no rule matches moves to
the NAS folder. A rule given several MATCH options matches only what all of
them match.

MATCH:
  --pattern GLOB       the item's name: * any text, ? one character, [a-z] one of
                       a set; letter case does not count
  --case-sensitive     ... unless this is given
  --extensions LIST    names ending in one of these, e.g. mkv,mp4 or tar.gz
  --kind file|folder   files only, or folders only
ACTION:
  --keep-local         the item stays in Downloads
  --to-subfolder PATH  into this folder inside the NAS folder, e.g. Installers/2027;
                       made on the NAS when it is needed
  --to-folder PATH     into another folder on a mounted network share

--at N puts the new rule at position N (default: last). The rules live in
rules.json beside the settings (~/.config/Larkferry). A rules file with a
mistake in it keeps every item local until it is fixed.
)";

namespace {

std::size_t position(const std::string& text, std::size_t count, const char* what) {
  std::size_t used = 0;
  unsigned long number = 0;
  try {
    number = std::stoul(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || text.front() == '-' || number < 1) {
    throw UsageError(std::string(what) + " takes a rule's number, not \"" + text + "\".");
  }
  if (number > count) {
    throw TransferFailure("There is no rule " + text + ": there " +
                          (count == 1 ? "is 1 rule." : "are " + std::to_string(count) + " rules."));
  }
  return number - 1;
}

void printRules(const RulesDocument& document) {
  const auto& list = document.rules;
  if (list.empty()) {
    std::cout << "No rules: every finished download moves to the NAS folder.\n";
    return;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DownloadRule& rule = list[i];
    const bool stays = rule.action == DownloadRule::Action::keepLocal;
    std::cout << i + 1 << "  " << rule.describeMatch()
              << (rule.caseSensitive ? " (case matters)" : "") << "  " << (stays ? "" : "moves to ")
              << rule.describeAction() << "\n";
  }
  std::cout << "Anything else moves to the NAS folder.\n";
}

// The rules as they stand, and the sentence that refuses them if one does:
// a rule at fault can still be listed, moved and removed.
int report(const RulesDocument& document) {
  printRules(document);
  try {
    const DownloadRules checked(document);
    return kSuccess;
  } catch (const TransferFailure& refusal) {
    std::cerr << refusal.what() << "\n";
    return kNeedsAttention;
  }
}

DownloadRule ruleFromOptions(Engine& engine, const std::vector<std::string>& words,
                             std::optional<std::string>& at) {
  DownloadRule rule;
  int actions = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= words.size()) {
        throw UsageError(word + " needs a value.");
      }
      return words[++i];
    };
    if (word == "--pattern") {
      rule.pattern = value();
    } else if (word == "--case-sensitive") {
      rule.caseSensitive = true;
    } else if (word == "--extensions") {
      const std::string& list = value();
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        rule.extensions.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    } else if (word == "--kind") {
      const std::string& kind = value();
      if (kind != "file" && kind != "folder") {
        throw UsageError("--kind takes file or folder, not \"" + kind + "\".");
      }
      rule.kind = kind == "file" ? ItemKind::file : ItemKind::folder;
    } else if (word == "--keep-local") {
      rule.action = DownloadRule::Action::keepLocal;
      ++actions;
    } else if (word == "--to-subfolder") {
      rule.action = DownloadRule::Action::moveToSubfolder;
      rule.subfolder = value();
      ++actions;
    } else if (word == "--to-folder") {
      rule.action = DownloadRule::Action::moveToFolder;
      rule.folder = engine.checkedFolder(fs::absolute(value()));
      ++actions;
    } else if (word == "--at") {
      at = value();
    } else {
      throw UsageError(word.starts_with("-") ? "Unknown option " + word + "."
                                             : "Unexpected argument " + word + ".");
    }
  }
  if (!rule.pattern && rule.extensions.empty() && !rule.kind) {
    throw UsageError("rules add needs --pattern, --extensions or --kind.");
  }
  if (actions != 1) {
    throw UsageError("rules add needs one of --keep-local, --to-subfolder PATH, --to-folder PATH.");
  }
  return rule;
}

}  // namespace

int rulesCommand(Engine& engine, const fs::path& file, const std::vector<std::string>& words) {
  if (words.empty()) {
    throw UsageError("rules needs list, add, remove or move.");
  }
  const std::string& action = words.front();
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  RulesDocument document = readRulesDocument(file);
  auto& rules = document.rules;
  if (action == "list") {
    if (rest == std::vector<std::string>{"--json"}) {
      nlohmann::ordered_json listing = nlohmann::ordered_json::parse(encodeRules(document));
      try {
        DownloadRules checked(document);
        listing["refused"] = nullptr;
      } catch (const TransferFailure& refusal) {
        listing["refused"] = refusal.what();
      }
      std::cout << listing.dump(2) << "\n";
      return kSuccess;
    }
    if (!rest.empty()) {
      throw UsageError("rules list takes only --json.");
    }
    return report(document);
  }
  if (action == "add") {
    std::optional<std::string> at;
    DownloadRule rule = ruleFromOptions(engine, rest, at);
    const std::size_t index = at ? position(*at, rules.size() + 1, "--at") : rules.size();
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(index), std::move(rule));
  } else if (action == "remove") {
    if (rest.size() != 1) {
      throw UsageError("rules remove takes one rule's number.");
    }
    rules.erase(rules.begin() +
                static_cast<std::ptrdiff_t>(position(rest[0], rules.size(), "remove")));
  } else if (action == "move") {
    if (rest.size() != 2) {
      throw UsageError("rules move takes a rule's number and the number it moves to.");
    }
    const std::size_t from = position(rest[0], rules.size(), "move");
    const std::size_t to = position(rest[1], rules.size(), "move");
    DownloadRule rule = std::move(rules[from]);
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(from));
    rules.insert(rules.begin() + static_cast<std::ptrdiff_t>(to), std::move(rule));
  } else {
    throw UsageError("rules needs list, add, remove or move, not \"" + action + "\".");
  }
  writeRules(file, document);
  return report(document);
}

}  // namespace larkferry::cli
