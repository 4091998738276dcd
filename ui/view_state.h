// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the windows and the menu show, as one value: the model's view (and
// the updater's one fact) on every change, and the lines built from it. The widgets
// render a ViewState and nothing else, so every line can be checked for a
// table of states without a running engine.

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "app/transfer_model.h"

namespace larkferry::ui {

// The model's view and the updater's one fact.
struct ViewState : TransferView {
  bool canCheckForUpdates = false;
};

// "60", "0.5", "10080": the C format "%g", whatever the locale.
QString formatG(double value);

// Who draws a menu: Qt itself, or a tray host from the copy Qt exports over
// com.canonical.dbusmenu, which reads "_" as the mnemonic mark and "__" as
// an underscore.
enum class MenuKind { drawn, exported };

// A label for a menu entry of outside text (a status line, a path): every
// "&" doubled so Qt shows it instead of taking it for a mnemonic, and in an
// exported menu every "_" doubled too.
QString menuText(const QString& text, MenuKind kind = MenuKind::drawn);

// "0 local items", "1 local item", "2 local items".
QString localItemsLine(std::int64_t count);
// "Downloads: 3 local items · 1 pending transfers".
QString countsLine(const ViewState& state);
// The NAS folder where people know it ("smb://nas/media/Downloads", the path
// on a kernel mount), or "Choose your NAS folder in Settings.".
QString folderLine(const ViewState& state);
// "Wait 60 minutes · Check every 15 seconds · Open items stay local".
QString timingLine(const ViewState& state);
// The progress row's text, empty when not busy.
QString progressLine(const ViewState& state);
// "Copying movie.mkv · 1.2 of 4.0 GB · 20.1 MB/s · 3 min left", empty
// without a progress report; the rate and time left once measured.
QString progressDetail(const ViewState& state);
// The tray tooltip's second line: "Copying movie.mkv · 30% · 20.1 MB/s ·
// 3 min left", empty without a progress report.
QString progressSummary(const ViewState& state);
// "20.1 MB/s · 3 min left", "20.1 MB/s · 40 s left": the item in hand's
// stage, empty until measured.
QString rateLine(const ViewState& state);
// One row of the item list, e.g. "report.pdf · moves in 42 min".
QString itemLine(const ItemState& item, const ViewState& state, Instant now);
// The log area's text: lines with a blank line between them.
QString logText(const QStringList& activity);
// The clipboard's text: one line per entry, no trailing line feed.
QString clipboardText(const QStringList& activity);

}  // namespace larkferry::ui
