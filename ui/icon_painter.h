// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tray icon and the activity window's header symbol, drawn by the program
// in their own colours (never template-tinted): a network drive for
// connected, attention and disconnected, an up-arrow in a ring while copying.
// The same shapes are given as SVG text, from which the packaging renders the
// desktop icon set.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include "app/transfer_model.h"

namespace larkferry::ui {

// Green, green, yellow, red: readable on light and on dark panels.
QColor indicatorColor(TransferIndicator indicator);

// The symbol of `indicator`, `pixelSize` device pixels square, on a
// transparent background. Strokes snap to whole pixels at small sizes so the
// 16–48 px tray sizes stay crisp.
QImage indicatorImage(TransferIndicator indicator, int pixelSize);

// Every tray size from 16 to 256 px, so HiDPI panels pick a sharp one.
QIcon indicatorIcon(TransferIndicator indicator);

// The symbol of `indicator` as a standalone SVG document with a 24×24 view
// box; the drive symbol in green is the application's icon.
QString indicatorSvg(TransferIndicator indicator);
QString driveSymbolSvg();

}  // namespace larkferry::ui
