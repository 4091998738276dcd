// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/staging_entries.h"

#include <algorithm>
#include <system_error>

namespace larkferry::test {

namespace fs = std::filesystem;

std::vector<std::string> stagingEntries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string name = entry->path().filename().string();
    if (name.starts_with(".nas-download-copy-")) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace larkferry::test
