// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace larkferry::test {

// The hidden staging entries (".nas-download-copy-{id}") directly in the NAS
// folder `folder`, sorted; none when the folder is absent. What a move leaves
// on the share for good when it leaves anything.
std::vector<std::string> stagingEntries(const std::filesystem::path& folder);

}  // namespace larkferry::test
