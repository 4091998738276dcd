// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/view_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "app/visible_text.h"

namespace larkferry::ui {
namespace {

// A name or a sentence of the engine as the window shows it (platform/utf8.h).
QString text(const std::string& s) {
  return shownText(s);
}

// "512 of 900 bytes", "1.2 of 4.0 GB": both counts in the unit of the total,
// so the two numbers compare at a glance.
QString byteRange(std::int64_t done, std::int64_t total) {
  static constexpr std::array<const char*, 5> kUnits{"KB", "MB", "GB", "TB", "PB"};
  if (total < 1000)
    return QStringLiteral("%1 of %2 bytes").arg(done).arg(total);
  double scale = 1000;
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && total >= scale * 1000) {
    scale *= 1000;
    ++unit;
  }
  return QStringLiteral("%1 of %2 %3")
      .arg(QString::number(done / scale, 'f', 1), QString::number(total / scale, 'f', 1),
           QLatin1String(kUnits[unit]));
}

// "under a minute", "42 min", "3 h 5 min", "2 d 4 h".
QString duration(double seconds) {
  if (!(seconds >= 60))
    return QStringLiteral("under a minute");
  // Half a second of slack: an instant and "now" read a moment apart make an
  // hour 3600.0002 s, which is "1 h", not "1 h 1 min".
  const auto minutes = static_cast<std::int64_t>(std::ceil((seconds - 0.5) / 60));
  if (minutes < 60)
    return QStringLiteral("%1 min").arg(minutes);
  const std::int64_t hours = minutes / 60;
  if (hours < 24) {
    return minutes % 60 ? QStringLiteral("%1 h %2 min").arg(hours).arg(minutes % 60)
                        : QStringLiteral("%1 h").arg(hours);
  }
  return hours % 24 ? QStringLiteral("%1 d %2 h").arg(hours / 24).arg(hours % 24)
                    : QStringLiteral("%1 d").arg(hours / 24);
}

// An item without an instant counts as zero seconds away, which reads "under a minute".
QString untilText(const ItemState& item, Instant now) {
  return duration(item.at ? secondsBetween(now, *item.at) : 0);
}

}  // namespace

QString formatG(double value) {
  // snprintf's "%g" follows LC_NUMERIC, which QApplication sets from the
  // environment; the numbers here always use a point.
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%g", value);
  QString s = QString::fromLatin1(buffer.data());
  for (QChar& c : s) {
    if (c == QLatin1Char(','))
      c = QLatin1Char('.');
  }
  return s;
}

QString menuText(const QString& label, MenuKind kind) {
  QString escaped = label;
  escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
  if (kind == MenuKind::exported)
    escaped.replace(QLatin1Char('_'), QStringLiteral("__"));
  return escaped;
}

QString localItemsLine(std::int64_t count) {
  return QStringLiteral("%1 local item%2").arg(count).arg(count == 1 ? "" : "s");
}

// Until a status has been read, both counts are shown as 0.
QString countsLine(const ViewState& state) {
  const std::int64_t local = state.status ? state.status->localItems : 0;
  const std::int64_t pending = state.status ? state.status->pending : 0;
  return QStringLiteral("Downloads: %1 local items · %2 pending transfers").arg(local).arg(pending);
}

QString folderLine(const ViewState& state) {
  if (state.status && state.status->destination)
    return text(state.status->destination->place());
  return QStringLiteral("Choose your NAS folder in Settings.");
}

QString timingLine(const ViewState& state) {
  return QStringLiteral("Wait %1 minutes · Check every %2 seconds · Open items stay local")
      .arg(formatG(state.waitMinutes), formatG(state.checkSeconds));
}

QString progressLine(const ViewState& state) {
  if (!state.busy)
    return {};
  return state.copying ? QStringLiteral("Copying, verifying and freeing local space…")
                       : QStringLiteral("Checking Downloads…");
}

namespace {

QString stageAndName(const TransferProgress& p) {
  return QStringLiteral("%1 %2").arg(
      p.stage == TransferStage::verifying ? QStringLiteral("Verifying") : QStringLiteral("Copying"),
      text(p.item));
}

QString withRate(QString line, const ViewState& state) {
  const QString rate = rateLine(state);
  return rate.isEmpty() ? line : line + QStringLiteral(" · ") + rate;
}

}  // namespace

QString rateLine(const ViewState& state) {
  if (!state.progress || !state.bytesPerSecond)
    return {};
  QString line = rateText(*state.bytesPerSecond);
  if (state.secondsLeft) {
    const double left = *state.secondsLeft;
    line += QStringLiteral(" · ") +
            (left < 60 ? QStringLiteral("%1 s left").arg(static_cast<int>(std::ceil(left)))
                       : duration(left) + QStringLiteral(" left"));
  }
  return line;
}

QString progressDetail(const ViewState& state) {
  if (!state.progress)
    return {};
  const TransferProgress& p = *state.progress;
  return withRate(QStringLiteral("%1 · %2").arg(stageAndName(p), byteRange(p.done, p.total)),
                  state);
}

QString progressSummary(const ViewState& state) {
  if (!state.progress)
    return {};
  const TransferProgress& p = *state.progress;
  const int percent =
      p.total > 0
          ? static_cast<int>(std::clamp<double>(100.0 * double(p.done) / double(p.total), 0, 100))
          : 0;
  return withRate(QStringLiteral("%1 · %2%").arg(stageAndName(p)).arg(percent), state);
}

QString itemLine(const ItemState& item, const ViewState& state, Instant now) {
  using Kind = ItemState::Kind;
  QString what;
  switch (item.kind) {
    case Kind::unfinished:
      if (item.reason.empty())
        what = QStringLiteral("downloading");
      else if (item.reason.find('/') == std::string::npos)
        what = QStringLiteral("unfinished download (%1 beside it)").arg(text(item.reason));
      else
        what = QStringLiteral("unfinished download (%1 inside it)").arg(text(item.reason));
      break;
    case Kind::symbolicLink:
      what = QStringLiteral("a link, stays local");
      break;
    case Kind::keptLocal:
      // A reason says why it must stay (its rule's NAS folder is unavailable,
      // the rules are refused); without one, its rule keeps it.
      what = !item.reason.empty() ? QStringLiteral("stays local: %1").arg(text(item.reason))
                                  : QStringLiteral("stays local (rule: %1)").arg(text(item.rule));
      break;
    case Kind::inTransfer:
      if (state.progress && state.progress->item == item.name) {
        what = QStringLiteral("%1 %2").arg(state.progress->stage == TransferStage::verifying
                                               ? QStringLiteral("verifying")
                                               : QStringLiteral("copying"),
                                           byteRange(state.progress->done, state.progress->total));
      } else {
        what = QStringLiteral("moving");
      }
      break;
    case Kind::changing:
      what = QStringLiteral("changing");
      break;
    case Kind::waiting:
      what = state.automatic
                 ? QStringLiteral("moves in %1").arg(untilText(item, now))
                 : QStringLiteral("ready for Move Now; waits %1 more").arg(untilText(item, now));
      break;
    case Kind::ready:
      what = state.automatic ? QStringLiteral("moves at the next check")
                             : QStringLiteral("ready for Move Now");
      break;
    case Kind::backingOff:
      what = QStringLiteral("tries again in %1").arg(untilText(item, now));
      break;
    case Kind::refused:
      what = QStringLiteral("needs attention: %1").arg(text(item.reason));
      break;
    case Kind::inUse:
      what = QStringLiteral("in use");
      break;
  }
  // Where a rule sends it: "report.pdf · moves in 42 min → NAS/Documents".
  if (!item.target.empty()) {
    what += QStringLiteral(" → %1").arg(text(item.target));
  }
  return QStringLiteral("%1 · %2").arg(text(item.name), what);
}

QString logText(const QStringList& activity) {
  if (activity.isEmpty())
    return QStringLiteral("Waiting for completed downloads.");
  return activity.join(QStringLiteral("\n\n"));
}

QString clipboardText(const QStringList& activity) {
  return activity.join(QLatin1Char('\n'));
}

}  // namespace larkferry::ui
