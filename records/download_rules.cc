// SPDX-License-Identifier: GPL-3.0-or-later
// The user's rules and their file: see records/download_rules.h.

#include "records/download_rules.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/replace_file.h"
#include "platform/utf8.h"
#include "records/json_codec.h"
#include "records/user_settings.h"

namespace larkferry {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kStaysLocal = " Every download stays local until the rules are fixed.";

// "Rule 2 (*.iso)": how a sentence names a rule.
std::string ruleName(std::size_t index, const DownloadRule& rule) {
  const std::string match = rule.describeMatch();
  return "Rule " + std::to_string(index + 1) + (match.empty() ? "" : " (" + match + ")");
}

TransferFailure ruleRefusal(std::size_t index, const DownloadRule& rule,
                            const std::string& problem) {
  return TransferFailure(ruleName(index, rule) + " " + problem + "." + std::string(kStaysLocal));
}

// The extension without a leading dot, in ASCII lower case.
std::string normalizedExtension(std::string_view extension) {
  std::string lower(extension.starts_with('.') ? extension.substr(1) : extension);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return lower;
}

bool hasExtension(std::string_view name, const std::vector<std::string>& extensions) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& written) {
    const std::string extension = "." + normalizedExtension(written);
    return lower.size() > extension.size() && lower.ends_with(extension);
  });
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// What is wrong with a subfolder of the NAS folder, or nothing.
std::optional<std::string> subfolderProblem(const std::string& subfolder) {
  const std::string quoted = "\"" + displayableUTF8(subfolder) + "\"";
  if (subfolder.empty()) {
    return "moves to a subfolder but names none";
  }
  if (subfolder.starts_with('/')) {
    return "has the subfolder " + quoted +
           ", which begins with \"/\"; it must be a path inside the NAS folder";
  }
  if (!isValidUTF8(subfolder) || hasControlCharacter(subfolder)) {
    return "has the subfolder " + quoted + ", which is not plain text";
  }
  std::size_t start = 0;
  while (start <= subfolder.size()) {
    const std::size_t end = std::min(subfolder.find('/', start), subfolder.size());
    const std::string_view part = std::string_view(subfolder).substr(start, end - start);
    if (part == "..") {
      return "has the subfolder " + quoted + ", which leaves the NAS folder";
    }
    if (part.empty() || part == ".") {
      return "has the subfolder " + quoted + " with an empty or \".\" folder name in it";
    }
    if (part.starts_with('.')) {
      return "has the subfolder " + quoted + ", whose folder \"" + std::string(part) +
             "\" would be hidden";
    }
    if (part.size() > 255) {
      return "has the subfolder " + quoted + " with a folder name longer than 255 bytes";
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> folderProblem(const NASDestination& folder) {
  const std::string quoted = "\"" + displayableUTF8(folder.path) + "\"";
  if (folder.path.empty()) {
    return "moves to another NAS folder but names none";
  }
  if (!fs::path(folder.path).is_absolute()) {
    return "has the NAS folder " + quoted + ", which is not an absolute path";
  }
  if (standardizedPath(folder.path) != folder.path) {
    return "has the NAS folder " + quoted + ", which is not written plainly (\".\", \"..\" or " +
           "\"//\" in it, or a \"/\" at its end)";
  }
  if (!isValidUTF8(folder.path) || hasControlCharacter(folder.path)) {
    return "has the NAS folder " + quoted + ", which is not plain text";
  }
  return std::nullopt;
}

// What is wrong with a rule, or nothing; its pattern is checked by compiling it.
std::optional<std::string> ruleProblem(const DownloadRule& rule) {
  if (!rule.pattern && rule.extensions.empty() && !rule.kind) {
    return "matches nothing: it needs a pattern, extensions or a kind";
  }
  if (rule.pattern && !isValidUTF8(*rule.pattern)) {
    return std::string("has a pattern that is not UTF-8 text");
  }
  for (const std::string& extension : rule.extensions) {
    const std::string plain = normalizedExtension(extension);
    if (plain.empty()) {
      return std::string("has an empty extension");
    }
    if (plain.find('/') != std::string::npos || plain.find('\0') != std::string::npos ||
        !isValidUTF8(plain)) {
      return "has the extension \"" + displayableUTF8(extension) + "\", which no name can end with";
    }
  }
  switch (rule.action) {
    case DownloadRule::Action::keepLocal:
      return std::nullopt;
    case DownloadRule::Action::moveToSubfolder:
      return subfolderProblem(rule.subfolder);
    case DownloadRule::Action::moveToFolder:
      return folderProblem(rule.folder);
  }
  return std::nullopt;
}

NamePattern compiledPattern(const DownloadRule& rule) {
  return NamePattern(*rule.pattern,
                     rule.caseSensitive ? NamePattern::Case::matters : NamePattern::Case::ignored);
}

std::optional<std::string> endingProblem(const std::string& ending) {
  if (ending.size() < 2 || !ending.starts_with('.') || ending.find('/') != std::string::npos ||
      !isValidUTF8(ending) || hasControlCharacter(ending)) {
    return "The unfinished-download ending \"" + displayableUTF8(ending) +
           "\" in the rules file is not a \".\" followed by the rest of a name.";
  }
  return std::nullopt;
}

const char* actionName(DownloadRule::Action action) {
  switch (action) {
    case DownloadRule::Action::keepLocal:
      return "keepLocal";
    case DownloadRule::Action::moveToSubfolder:
      return "moveToSubfolder";
    case DownloadRule::Action::moveToFolder:
      return "moveToFolder";
  }
  return "";
}

// Reads one rule, refusing with a sentence that names it.
class RuleReader {
 public:
  RuleReader(const json& value, std::size_t index) : value_(value), index_(index) {}

  DownloadRule read() {
    if (!value_.is_object()) {
      throw refusal("is not a JSON object");
    }
    // The members that say what it matches first, so that a later refusal
    // can name the rule by them.
    if (const json* pattern = member("pattern")) {
      rule_.pattern = text(*pattern, "pattern");
    }
    if (const json* extensions = member("extensions")) {
      if (!extensions->is_array()) {
        throw refusal("has \"extensions\" that are not a list of texts");
      }
      for (const json& extension : *extensions) {
        rule_.extensions.push_back(text(extension, "extensions"));
      }
    }
    if (const json* kind = member("kind")) {
      const std::string word = text(*kind, "kind");
      if (word != "file" && word != "folder") {
        throw refusal("has the kind \"" + displayableUTF8(word) +
                      "\"; a kind is \"file\" or \"folder\"");
      }
      rule_.kind = word == "file" ? ItemKind::file : ItemKind::folder;
    }
    if (const json* caseSensitive = member("caseSensitive")) {
      if (!caseSensitive->is_boolean()) {
        throw refusal("has \"caseSensitive\" that is neither true nor false");
      }
      rule_.caseSensitive = caseSensitive->get<bool>();
    }
    const json* action = member("action");
    if (action == nullptr) {
      throw refusal("has no \"action\"");
    }
    const std::string word = text(*action, "action");
    if (word == "keepLocal") {
      rule_.action = DownloadRule::Action::keepLocal;
    } else if (word == "moveToSubfolder") {
      rule_.action = DownloadRule::Action::moveToSubfolder;
      const json* subfolder = member("subfolder");
      if (subfolder == nullptr) {
        throw refusal("moves to a subfolder but has no \"subfolder\"");
      }
      rule_.subfolder = text(*subfolder, "subfolder");
    } else if (word == "moveToFolder") {
      rule_.action = DownloadRule::Action::moveToFolder;
      const json* folder = member("folder");
      if (folder == nullptr) {
        throw refusal("moves to another NAS folder but has no \"folder\"");
      }
      rule_.folder.path = text(*folder, "folder");
      if (const json* share = member("share")) {
        if (!share->is_object()) {
          throw refusal("has a \"share\" that is not a JSON object");
        }
        const auto shareText = [&](const char* key) {
          const auto found = share->find(key);
          if (found == share->end() || !found->is_string()) {
            throw refusal("has a \"share\" without the text \"" + std::string(key) + "\"");
          }
          return found->get<std::string>();
        };
        rule_.folder.mountPoint = shareText("mountPoint");
        rule_.folder.mountSource = shareText("mountSource");
        rule_.folder.fileSystem = shareText("fileSystem");
      }
    } else {
      throw refusal("has the action \"" + displayableUTF8(word) +
                    "\"; an action is \"keepLocal\", \"moveToSubfolder\" or \"moveToFolder\"");
    }
    for (const auto& [key, unused] : value_.items()) {
      if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) {
        throw refusal("has the member \"" + displayableUTF8(key) +
                      "\", which a rule of this action does not have");
      }
    }
    return rule_;
  }

 private:
  const json* member(const char* key) {
    seen_.emplace_back(key);
    const auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
  }

  std::string text(const json& value, const char* key) const {
    if (!value.is_string()) {
      throw refusal("has a \"" + std::string(key) + "\" that is not text");
    }
    return value.get<std::string>();
  }

  TransferFailure refusal(const std::string& problem) const {
    return ruleRefusal(index_, rule_, problem);
  }

  const json& value_;
  std::size_t index_;
  DownloadRule rule_;
  std::vector<std::string> seen_;
};

TransferFailure fileRefusal(const fs::path& file, const std::string& problem) {
  return TransferFailure("The rules file " + displayableUTF8(file.string()) + " " + problem + "." +
                         std::string(kStaysLocal));
}

RulesDocument parseDocument(const fs::path& file, std::string_view text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const json::parse_error& error) {
    // The parser's sentence without its own tag: "[json.exception.parse_error.101]
    // parse error at line 1, column 12: …" reads "at line 1, column 12: …".
    std::string_view problem = error.what();
    if (const auto tag = problem.find("] "); problem.starts_with('[') && tag != problem.npos) {
      problem.remove_prefix(tag + 2);
    }
    if (problem.starts_with("parse error ")) {
      problem.remove_prefix(std::string_view("parse error ").size());
    }
    throw fileRefusal(file, "is not valid JSON (" + std::string(problem) + ")");
  }
  if (!value.is_object()) {
    throw fileRefusal(file, "does not hold a JSON object");
  }
  RulesDocument document;
  for (const auto& [key, member] : value.items()) {
    if (key == "rules") {
      if (!member.is_array()) {
        throw fileRefusal(file, "has \"rules\" that are not a list");
      }
      for (std::size_t i = 0; i < member.size(); ++i) {
        document.rules.push_back(RuleReader(member[i], i).read());
      }
    } else if (key == "unfinishedEndings") {
      if (!member.is_array() ||
          !std::all_of(member.begin(), member.end(), [](const json& e) { return e.is_string(); })) {
        throw fileRefusal(file, "has \"unfinishedEndings\" that are not a list of texts");
      }
      for (const json& ending : member) {
        document.unfinishedEndings.push_back(ending.get<std::string>());
      }
    } else {
      throw fileRefusal(file, "has the member \"" + displayableUTF8(key) +
                                  "\", which is neither \"rules\" nor \"unfinishedEndings\"");
    }
  }
  return document;
}

}  // namespace

std::string DownloadRule::describeMatch() const {
  std::string text;
  const auto add = [&](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
  if (kind) {
    add(*kind == ItemKind::file ? "files" : "folders");
  }
  if (pattern) {
    add(displayableUTF8(*pattern));
  }
  for (const std::string& extension : extensions) {
    add("." + displayableUTF8(normalizedExtension(extension)));
  }
  return text;
}

std::string DownloadRule::describeAction() const {
  switch (action) {
    case Action::keepLocal:
      return "stays local";
    case Action::moveToSubfolder:
      return "NAS/" + displayableUTF8(subfolder);
    case Action::moveToFolder:
      return displayableUTF8(folder.path);
  }
  return "";
}

std::optional<std::string> DownloadRule::problem() const {
  if (auto problem = ruleProblem(*this)) {
    return problem;
  }
  if (pattern) {
    try {
      compiledPattern(*this);
    } catch (const std::invalid_argument& problem) {
      return std::string("has a pattern that ") + problem.what();
    }
  }
  return std::nullopt;
}

DownloadRules::DownloadRules(RulesDocument document) : document_(std::move(document)) {
  for (const std::string& ending : document_.unfinishedEndings) {
    if (const auto problem = endingProblem(ending)) {
      throw TransferFailure(*problem + std::string(kStaysLocal));
    }
  }
  for (std::size_t i = 0; i < document_.rules.size(); ++i) {
    const DownloadRule& rule = document_.rules[i];
    if (const auto problem = ruleProblem(rule)) {
      throw ruleRefusal(i, rule, *problem);
    }
    if (!rule.pattern) {
      patterns_.emplace_back();
      continue;
    }
    try {
      patterns_.emplace_back(compiledPattern(rule));
    } catch (const std::invalid_argument& problem) {
      throw ruleRefusal(i, rule, std::string("has a pattern that ") + problem.what());
    }
  }
  endings_ = UnfinishedEndings(document_.unfinishedEndings);
}

DownloadRules DownloadRules::refused(std::string sentence) {
  DownloadRules rules;
  rules.refusal_ = std::move(sentence);
  return rules;
}

RuleChoice DownloadRules::choose(std::string_view name, ItemKind kind) const {
  RuleChoice choice;
  if (refusal_) {
    choice.destination = RuleChoice::Destination::keepLocal;
    choice.reason = *refusal_;
    return choice;
  }
  for (std::size_t i = 0; i < document_.rules.size(); ++i) {
    const DownloadRule& rule = document_.rules[i];
    const bool matches = (!rule.kind || *rule.kind == kind) &&
                         (!patterns_[i] || patterns_[i]->matches(name)) &&
                         (rule.extensions.empty() || hasExtension(name, rule.extensions));
    if (!matches) {
      continue;
    }
    choice.rule = i;
    switch (rule.action) {
      case DownloadRule::Action::keepLocal:
        choice.destination = RuleChoice::Destination::keepLocal;
        break;
      case DownloadRule::Action::moveToSubfolder:
        choice.destination = RuleChoice::Destination::subfolder;
        choice.subfolder = rule.subfolder;
        break;
      case DownloadRule::Action::moveToFolder:
        choice.destination = RuleChoice::Destination::otherFolder;
        choice.folder = rule.folder;
        break;
    }
    return choice;
  }
  return choice;
}

fs::path rulesFile(const fs::path& home) {
  return userSettingsFile(home).parent_path() / "rules.json";
}

RulesDocument readRulesDocument(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (status.type() == fs::file_type::not_found) {
    return RulesDocument{};
  }
  if (status.type() != fs::file_type::regular) {
    throw fileRefusal(file,
                      error ? "cannot be examined (" + error.message() + ")" : "is not a file");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fileRefusal(file, "cannot be opened");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw fileRefusal(file, "cannot be read");
  }
  return parseDocument(file, text.str());
}

RulesDocument parseRulesDocument(const fs::path& file, std::string_view text) {
  return parseDocument(file, text);
}

DownloadRules readRules(const fs::path& file) {
  try {
    return DownloadRules(readRulesDocument(file));
  } catch (const TransferFailure& refusal) {
    return DownloadRules::refused(refusal.what());
  }
}

std::string encodeRules(const RulesDocument& document) {
  // Members in the order a person reads a rule: what it matches, then what
  // it does.
  ordered_json rules = ordered_json::array();
  for (const DownloadRule& rule : document.rules) {
    ordered_json entry = ordered_json::object();
    if (rule.pattern) {
      entry["pattern"] = *rule.pattern;
    }
    if (rule.caseSensitive) {
      entry["caseSensitive"] = true;
    }
    if (!rule.extensions.empty()) {
      entry["extensions"] = rule.extensions;
    }
    if (rule.kind) {
      entry["kind"] = *rule.kind == ItemKind::file ? "file" : "folder";
    }
    entry["action"] = actionName(rule.action);
    if (rule.action == DownloadRule::Action::moveToSubfolder) {
      entry["subfolder"] = rule.subfolder;
    }
    if (rule.action == DownloadRule::Action::moveToFolder) {
      entry["folder"] = rule.folder.path;
      if (!rule.folder.mountPoint.empty()) {
        entry["share"] = ordered_json{{"mountPoint", rule.folder.mountPoint},
                                      {"mountSource", rule.folder.mountSource},
                                      {"fileSystem", rule.folder.fileSystem}};
      }
    }
    rules.push_back(std::move(entry));
  }
  ordered_json value{{"rules", std::move(rules)}};
  if (!document.unfinishedEndings.empty()) {
    value["unfinishedEndings"] = document.unfinishedEndings;
  }
  return value.dump(2) + "\n";
}

void writeRules(const fs::path& file, const RulesDocument& document) {
  const DownloadRules checked(document);
  fs::create_directories(file.parent_path());
  replaceFile(file, encodeRules(document), 0600);
}

}  // namespace larkferry
