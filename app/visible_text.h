// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Names and sentences as the application shows them, in its log, its window
// and its notifications: visibleText (platform/utf8.h), the rule of every
// front, given as a QString.

#include <QString>
#include <string_view>

#include "platform/utf8.h"

namespace larkferry {

inline QString shownText(std::string_view text) {
  return QString::fromStdString(visibleText(text));
}

inline QString shownText(const QString& text) {
  return shownText(text.toStdString());
}

}  // namespace larkferry
