// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// `larkferryctl rules list|add|remove|move`: the user's rules file
// (records/download_rules.h) read and changed from the command line. Every
// change is checked whole and written whole; the rules as they then stand
// are printed.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace larkferry::cli {

extern const char* const kRulesHelp;

// Runs `rules` with `words`, the words after it, on the file `rules`. The
// engine measures another NAS folder. Returns the exit status; throws
// UsageError for a command line it cannot take, TransferFailure (the rules
// file unreadable, a change that would make a rule wrong) or
// std::system_error (the file not written).
int rulesCommand(Engine& engine, const std::filesystem::path& rules,
                 const std::vector<std::string>& words);

}  // namespace larkferry::cli
