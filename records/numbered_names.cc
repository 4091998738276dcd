// SPDX-License-Identifier: GPL-3.0-or-later
#include "records/numbered_names.h"

#include <algorithm>

namespace larkferry {

std::vector<std::string> unnumberedNames(std::string_view name) {
  std::vector<std::string> names;
  for (std::size_t open = name.find('('); open != std::string_view::npos;
       open = name.find('(', open + 1)) {
    const std::size_t close = name.find(')', open);
    if (close == std::string_view::npos) {
      break;
    }
    const std::string_view number = name.substr(open + 1, close - open - 1);
    const bool numbered =
        !number.empty() && number.size() <= 9 && number.front() != '0' &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool atAnEnd = close + 1 == name.size() || name[close + 1] == '.';
    const std::size_t start = open > 0 && name[open - 1] == ' ' ? open - 1 : open;
    if (!numbered || !atAnEnd || start == 0) {
      continue;
    }
    std::string unnumbered =
        std::string(name.substr(0, start)) + std::string(name.substr(close + 1));
    if (std::find(names.begin(), names.end(), unnumbered) == names.end()) {
      names.push_back(std::move(unnumbered));
    }
  }
  return names;
}

}  // namespace larkferry
