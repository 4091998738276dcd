// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace larkferry {

// File names on Linux are bytes; the state files and the user's sentences
// are text. These tell the two apart.
bool isValidUTF8(std::string_view bytes);
// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD.
std::string displayableUTF8(std::string_view bytes);

// `bytes` as every front shows a name or a line to a person: displayableUTF8
// with each character that could break the line or steer a terminal or the
// reading order made visible as an escape, so a download named to look like
// a second log line stays on its own: "\n", "\r", "\t", "\x1b" for the
// other C0 controls and DEL, "\u0085" for the C1 controls, U+2028, U+2029
// and the bidirectional embeddings, overrides and isolates. Everything else,
// backslashes too, is left as it is, so a text escaped twice reads as escaped
// once. What is stored (the journal, the arrivals) keeps the raw name.
std::string visibleText(std::string_view bytes);

}  // namespace larkferry
