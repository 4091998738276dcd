// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Names as browsers and file managers number a second download of the same
// name: "report (1).pdf" or "report(1).pdf" beside "report.pdf", "Photos (2)"
// beside "Photos", "archive (1).tar.gz" beside "archive.tar.gz".

#include <string>
#include <string_view>
#include <vector>

namespace larkferry {

// The names `name` is a numbered variant of: `name` without one "(N)" (N a
// number from 1, no leading zero) that ends the name or comes right before a
// ".", and without the one space before it if there is one. Empty when `name`
// is no numbered variant. A "(N)" that would leave nothing before it does not
// count: "(1).pdf" is a name of its own.
std::vector<std::string> unnumberedNames(std::string_view name);

}  // namespace larkferry
