// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/user_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/file_descriptor.h"
#include "platform/hex_digit.h"
#include "platform/utf8.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

// Every setting, with the field it fills.
struct SwitchRow {
  const setting::Switch& setting;
  bool UserSettings::*field;
};
struct NumberRow {
  const setting::Number& setting;
  double UserSettings::*field;
};

const SwitchRow kSwitches[] = {
    {setting::automatic, &UserSettings::automatic},
    {setting::automaticallyReconnects, &UserSettings::automaticallyReconnects},
    {setting::notifications, &UserSettings::notifies},
    {setting::movedNotifications, &UserSettings::notifiesMoves},
    {setting::monochromeTrayIcon, &UserSettings::monochromeTrayIcon},
    {setting::removesIdenticalRedownloads, &UserSettings::removesIdenticalRedownloads},
    {setting::waitWhenMetered, &UserSettings::waitWhenMetered},
    {setting::waitOnBattery, &UserSettings::waitOnBattery},
};
const NumberRow kNumbers[] = {
    {setting::waitMinutes, &UserSettings::waitMinutes},
    {setting::checkSeconds, &UserSettings::checkSeconds},
    {setting::rateLimit, &UserSettings::rateLimitMegabytesPerSecond},
};

constexpr std::size_t kShownTextLength = 60;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int octalDigit(char c) {
  return c >= '0' && c <= '7' ? c - '0' : -1;
}

void appendCodePoint(std::string& out, unsigned value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

// The logical lines of an INI text: a line break inside quotes or after a
// backslash continues the line, and ";" outside quotes ends it (what follows
// is a comment). Each line comes with the offset of its first unquoted "=".
struct IniLine {
  std::string_view text;
  std::size_t equals = std::string_view::npos;
};

class IniLines {
 public:
  explicit IniLines(std::string_view data) : data_(data) {}

  bool next(IniLine& line) {
    for (;;) {
      while (position_ < data_.size() && isSpace(data_[position_]))
        ++position_;
      if (position_ >= data_.size())
        return false;
      const std::size_t start = position_;
      if (data_[start] == ';') {
        while (position_ < data_.size() && data_[position_] != '\n' && data_[position_] != '\r')
          ++position_;
        continue;
      }
      line.equals = std::string_view::npos;
      bool quoted = false;
      std::size_t i = start;
      while (i < data_.size()) {
        const char c = data_[i];
        if ((c == '\n' || c == '\r') && !quoted)
          break;
        if (c == ';' && !quoted)
          break;
        ++i;
        if (c == '=' && !quoted && line.equals == std::string_view::npos) {
          line.equals = i - 1 - start;
        } else if (c == '"') {
          quoted = !quoted;
        } else if (c == '\\' && i < data_.size()) {
          const char escaped = data_[i++];
          if (i < data_.size() &&
              ((escaped == '\n' && data_[i] == '\r') || (escaped == '\r' && data_[i] == '\n')))
            ++i;
        }
      }
      position_ = i;
      line.text = data_.substr(start, i - start);
      return true;
    }
  }

 private:
  std::string_view data_;
  std::size_t position_ = 0;
};

// A key as QSettings writes it: "%XX" and "%UXXXX" stand for one character,
// a backslash for the group separator "/".
std::string unescapedKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    if (key[i] == '\\') {
      out += '/';
      ++i;
      continue;
    }
    if (key[i] == '%' && i + 1 < key.size()) {
      const std::size_t first = key[i + 1] == 'U' ? i + 2 : i + 1;
      const std::size_t digits = key[i + 1] == 'U' ? 4 : 2;
      unsigned value = 0;
      bool valid = first + digits <= key.size();
      for (std::size_t d = 0; valid && d < digits; ++d) {
        const int digit = hexDigit(key[first + d]);
        valid = digit >= 0;
        value = value * 16 + static_cast<unsigned>(std::max(digit, 0));
      }
      if (valid) {
        appendCodePoint(out, value);
        i = first + digits;
        continue;
      }
    }
    out += key[i++];
  }
  return out;
}

// Spaces and tabs at the end of `text`, down to `limit`, removed.
void chopBlanks(std::string& text, std::size_t limit) {
  while (text.size() > limit && isBlank(text.back()))
    text.pop_back();
}

// A value as QSettings writes it: quotes, backslash escapes, and unquoted
// commas between the items of a list.
IniValue unescapedValue(std::string_view raw) {
  std::vector<std::string> items;
  std::string current;
  bool list = false;
  bool inQuotes = false;
  bool currentQuoted = false;
  std::size_t i = 0;
  const auto skipBlanks = [&] {
    while (i < raw.size() && isBlank(raw[i]))
      ++i;
  };
  skipBlanks();
  std::size_t chopLimit = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\\') {
      ++i;
      if (i >= raw.size()) {
        chopLimit = current.size();
        break;
      }
      const char escaped = raw[i++];
      static constexpr std::pair<char, char> kSimple[] = {
          {'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'},
          {'v', '\v'}, {'"', '"'},  {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
      const auto simple =
          std::find_if(std::begin(kSimple), std::end(kSimple),
                       [escaped](const auto& pair) { return pair.first == escaped; });
      if (simple != std::end(kSimple)) {
        current += simple->second;
      } else if (escaped == 'x' && i < raw.size() && hexDigit(raw[i]) >= 0) {
        unsigned value = 0;
        while (i < raw.size() && hexDigit(raw[i]) >= 0)
          value = ((value << 4) + static_cast<unsigned>(hexDigit(raw[i++]))) & 0xFFFF;
        appendCodePoint(current, value);
      } else if (octalDigit(escaped) >= 0) {
        unsigned value = static_cast<unsigned>(octalDigit(escaped));
        while (i < raw.size() && octalDigit(raw[i]) >= 0)
          value = ((value << 3) + static_cast<unsigned>(octalDigit(raw[i++]))) & 0xFFFF;
        appendCodePoint(current, value);
      } else if (escaped == '\n' || escaped == '\r') {
        if (i < raw.size() && (raw[i] == '\n' || raw[i] == '\r') && raw[i] != escaped)
          ++i;
      }
      // Any other escaped character is dropped.
      chopLimit = current.size();
    } else if (c == '"') {
      ++i;
      currentQuoted = true;
      inQuotes = !inQuotes;
      if (!inQuotes) {
        skipBlanks();
        chopLimit = current.size();
      }
    } else if (c == ',' && !inQuotes) {
      if (!currentQuoted)
        chopBlanks(current, chopLimit);
      list = true;
      items.push_back(std::move(current));
      current.clear();
      currentQuoted = false;
      ++i;
      skipBlanks();
      chopLimit = 0;
    } else {
      std::size_t end = i + 1;
      while (end < raw.size() && raw[end] != '\\' && raw[end] != '"' && raw[end] != ',')
        ++end;
      current.append(raw.substr(i, end - i));
      i = end;
    }
  }
  if (!currentQuoted)
    chopBlanks(current, chopLimit);
  if (list)
    return IniValue{.text = std::string(trimmed(raw)), .list = true};
  // QSettings' own markers: "@@" stands for a leading "@", and a byte array
  // reads as its bytes.
  if (current.starts_with("@@")) {
    current.erase(0, 1);
  } else if (current.starts_with("@ByteArray(") && current.ends_with(')')) {
    current = current.substr(11, current.size() - 12);
  }
  return IniValue{.text = std::move(current), .list = false};
}

std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A decimal number and nothing else (blanks aside); no hexadecimal, no
// infinity, no "not a number".
std::optional<double> decimalNumber(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<bool> switchValue(std::string_view text) {
  const std::string word = lowered(trimmed(text));
  if (word == "true" || word == "yes" || word == "on")
    return true;
  if (word == "false" || word == "no" || word == "off")
    return false;
  if (const auto number = decimalNumber(word))
    return *number != 0;
  return std::nullopt;
}

// `text` for a log line: at most kShownTextLength characters, with its line
// breaks and controls visible as every front shows them (platform/utf8.h).
std::string shown(std::string_view text) {
  const std::string valid = displayableUTF8(text);
  std::size_t end = 0;
  for (std::size_t characters = 0; end < valid.size() && characters < kShownTextLength;
       ++characters) {
    // Past the lead byte and its continuation bytes.
    do {
      ++end;
    } while (end < valid.size() && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80);
  }
  return visibleText(std::string_view(valid).substr(0, end)) + (end < valid.size() ? "…" : "");
}

}  // namespace

double setting::Number::clamped(double value) const {
  return std::isfinite(value) ? std::clamp(value, minimum, maximum) : fallback;
}

std::string SettingProblem::sentence() const {
  if (kind == Kind::fileUnreadable) {
    return "Larkferry.conf could not be read (" + shown(text) +
           "); every setting takes its default.";
  }
  std::string line = key + " in Larkferry.conf is \"" + shown(text) + "\", ";
  for (const NumberRow& row : kNumbers) {
    if (key != row.setting.key)
      continue;
    if (kind == Kind::outOfRange) {
      line += "outside " + numberText(row.setting.minimum) + " to " +
              numberText(row.setting.maximum) + " " + row.setting.unit;
    } else {
      line += std::string("not a number of ") + row.setting.unit;
    }
    return line + "; using " + used + ".";
  }
  return line + "neither true nor false; using " + used + ".";
}

fs::path userSettingsFile(const fs::path& home) {
  const char* userHome = std::getenv("HOME");
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const bool ownConfig = configHome != nullptr && fs::path(configHome).is_absolute() &&
                         userHome != nullptr &&
                         fs::path(userHome).lexically_normal() == home.lexically_normal();
  return (ownConfig ? fs::path(configHome) : home / ".config") / "Larkferry" / "Larkferry.conf";
}

std::map<std::string, IniValue> readGeneralSection(std::string_view data) {
  std::map<std::string, IniValue> values;
  if (data.starts_with("\xEF\xBB\xBF"))
    data.remove_prefix(3);
  IniLines lines(data);
  IniLine line;
  bool general = true;  // keys before any section header belong to [General]
  while (lines.next(line)) {
    if (line.text.starts_with('[')) {
      const std::size_t close = line.text.find(']');
      const std::string_view name = trimmed(
          line.text.substr(1, close == std::string_view::npos ? line.text.size() - 1 : close - 1));
      general = lowered(name) == "general";
      continue;
    }
    if (!general || line.equals == std::string_view::npos)
      continue;
    const std::string key = unescapedKey(trimmed(line.text.substr(0, line.equals)));
    values.insert_or_assign(key, unescapedValue(line.text.substr(line.equals + 1)));
  }
  return values;
}

SettingsReading parseUserSettings(std::string_view fileText) {
  const std::map<std::string, IniValue> values = readGeneralSection(fileText);
  SettingsReading reading;
  UserSettings& settings = reading.settings;
  const auto stored = [&values](const char* key) -> const IniValue* {
    const auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
  };
  for (const SwitchRow& row : kSwitches) {
    const IniValue* value = stored(row.setting.key);
    if (value == nullptr)
      continue;
    const std::optional<bool> on = value->list ? std::nullopt : switchValue(value->text);
    settings.*row.field = on.value_or(row.setting.fallback);
    if (!on) {
      reading.problems.push_back(SettingProblem{.kind = SettingProblem::Kind::unreadable,
                                                .key = row.setting.key,
                                                .text = value->text,
                                                .used = row.setting.fallback ? "true" : "false"});
    }
  }
  for (const NumberRow& row : kNumbers) {
    const IniValue* value = stored(row.setting.key);
    if (value == nullptr)
      continue;
    const std::optional<double> number = value->list ? std::nullopt : decimalNumber(value->text);
    const double used = number ? row.setting.clamped(*number) : row.setting.fallback;
    settings.*row.field = used;
    if (!number || used != *number) {
      reading.problems.push_back(SettingProblem{
          .kind = number ? SettingProblem::Kind::outOfRange : SettingProblem::Kind::unreadable,
          .key = row.setting.key,
          .text = value->text,
          .used = numberText(used)});
    }
  }
  return reading;
}

SettingsReading readUserSettings(const fs::path& file) {
  const auto unreadable = [](int error) {
    SettingsReading reading;
    SettingProblem problem;
    problem.kind = SettingProblem::Kind::fileUnreadable;
    problem.text = std::generic_category().message(error);
    reading.problems.push_back(std::move(problem));
    return reading;
  };
  FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return errno == ENOENT || errno == ENOTDIR ? SettingsReading{} : unreadable(errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return unreadable(errno);
    if (got == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return parseUserSettings(text);
}

}  // namespace larkferry
