// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tray icon and the activity window's header symbol. Every state has a
// shape of its own, so that the colour is never the only difference:
//
//   connected      a network drive under a wireless mark        green
//   transferring   an up-arrow cut out of a disc                green
//   attention      the drive under a warning triangle with "!"  yellow
//   disconnected   the drive under a cross                      red
//   paused         the drive under two pause bars               grey
//
// One geometry gives every form: the pixmaps drawn here (the fallback when
// the icon theme has none, snapped to whole pixels at tray sizes), the
// coloured SVG and the single-colour "-symbolic" SVG the icon theme installs.
// Details (the drive's slot and light, the arrow, the "!") are holes, so the
// panel shows through them in either form.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include "app/transfer_model.h"

namespace larkferry::ui {

// The coloured icon, or the single-colour one panels tint to their own text colour.
enum class IconStyle { colour, symbolic };

// Every state, in the order of TransferIndicator.
inline constexpr TransferIndicator kIndicators[] = {
    TransferIndicator::connected, TransferIndicator::transferring, TransferIndicator::attention,
    TransferIndicator::disconnected, TransferIndicator::paused};

// Green, green, yellow, red, grey: readable on light and on dark panels.
QColor indicatorColor(TransferIndicator indicator);

// The name of `indicator` in the icon theme: "larkferry-connected", or
// "larkferry-connected-symbolic" for the symbolic style.
QString indicatorIconName(TransferIndicator indicator, IconStyle style = IconStyle::colour);

// The symbol of `indicator`, `pixelSize` device pixels square, on a
// transparent background: in its colour, or all in `ink` for the symbolic
// style. Edges snap to whole pixels up to 64 px so the tray sizes stay crisp.
QImage indicatorImage(TransferIndicator indicator, int pixelSize,
                      IconStyle style = IconStyle::colour, const QColor& ink = Qt::black);

// The drawn symbol at every tray size from 16 to 256 px, so HiDPI panels pick a sharp one.
QIcon indicatorIcon(TransferIndicator indicator, IconStyle style = IconStyle::colour,
                    const QColor& ink = Qt::black);

// The icon theme's icon of `indicator` when the theme has it, else the drawn
// one. Its name, when the theme has it, goes to StatusNotifierItem hosts,
// which then draw the theme's icon themselves; its pixels are the theme's for
// a coloured icon the theme can draw here, else the drawn ones (a symbolic
// icon in `ink`).
QIcon themedIndicatorIcon(TransferIndicator indicator, IconStyle style = IconStyle::colour,
                          const QColor& ink = Qt::black);

// The symbol of `indicator` as a standalone SVG document with a 24×24 view
// box. The symbolic one is filled in #2e3436, its mark carries the class
// the desktop colours ("success", "warning", "error"); the colour drive is
// the application's icon.
QString indicatorSvg(TransferIndicator indicator, IconStyle style = IconStyle::colour);
QString driveSymbolSvg();

}  // namespace larkferry::ui
