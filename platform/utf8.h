#pragma once

#include <string>
#include <string_view>

namespace larkferry {

// File names on Linux are bytes; the state files and the user's sentences
// are text. These tell the two apart.
bool isValidUTF8(std::string_view bytes);
// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD.
std::string displayableUTF8(std::string_view bytes);

}  // namespace larkferry
