// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/downloads_folder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "records/nas_destination.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";

// The text between the double quotes of `value`, escapes resolved; nullopt
// when it is not one quoted string.
std::optional<std::string> unquoted(std::string_view value) {
  if (value.size() < 2 || value.front() != '"') {
    return std::nullopt;
  }
  std::string text;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      // The escaped character is taken as it is, so \" does not end the string.
      text += value[++i];
    } else if (c == '"') {
      const std::string_view rest = value.substr(i + 1);
      // Blanks and a carriage return may follow the closing quote; anything else, even a comment,
      // voids the value.
      if (rest.find_first_not_of(" \t\r") != std::string_view::npos) {
        return std::nullopt;
      }
      return text;
    } else {
      text += c;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> insideHome(const std::string& value, const fs::path& home) {
  std::string path;
  for (const std::string_view prefix : {"$HOME", "${HOME}"}) {
    if (value.starts_with(prefix) &&
        (value.size() == prefix.size() || value[prefix.size()] == '/')) {
      path = home.string() + value.substr(prefix.size());
      break;
    }
  }
  if (path.empty()) {
    if (!value.starts_with('/')) {
      return std::nullopt;
    }
    path = value;
  }
  const fs::path relative =
      fs::path(path).lexically_normal().lexically_relative(home.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return std::nullopt;
  }
  return home / relative;
}

}  // namespace

std::optional<fs::path> downloadDirFromUserDirs(std::string_view text, const fs::path& home) {
  std::optional<std::string> value;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') {
      continue;
    }
    std::string_view assignment = std::string_view(line).substr(start);
    // The equals sign must follow the key directly, which also rules out longer names that begin
    // with it.
    if (!assignment.starts_with(kKey) || assignment.substr(kKey.size(), 1) != "=") {
      continue;
    }
    // A later malformed assignment also replaces an earlier good one, leaving no value.
    value = unquoted(assignment.substr(kKey.size() + 1));
  }
  if (!value) {
    return std::nullopt;
  }
  return insideHome(*value, home);
}

fs::path downloadsFolder(const fs::path& home) {
  const char* userHome = std::getenv("HOME");
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  fs::path config = home / ".config";
  if (configHome != nullptr && fs::path(configHome).is_absolute() && userHome != nullptr &&
      standardizedPath(userHome) == standardizedPath(home)) {
    config = configHome;
  }
  std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
  if (file) {
    std::ostringstream text;
    // An empty file sets failbit on `text`, which does no harm: str() is then empty and the
    // fallback applies.
    text << file.rdbuf();
    if (const auto folder = downloadDirFromUserDirs(text.str(), home)) {
      return *folder;
    }
  }
  return home / "Downloads";
}

}  // namespace larkferry
