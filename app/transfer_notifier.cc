// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/transfer_notifier.h"

#include <utility>

#include "app/visible_text.h"

namespace larkferry {
namespace {

const QString kUnavailableKey = QStringLiteral("unavailable");
const QString kAttentionKey = QStringLiteral("attention");
const QString kMovedKey = QStringLiteral("moved");

QString heldKey(const std::string& name) {
  return QStringLiteral("held:") + QString::fromStdString(name);
}

}  // namespace

TransferNotifier::TransferNotifier(Notifier& notifier, QString whereToLook)
    : notifier_(notifier), whereToLook_(std::move(whereToLook)) {}

void TransferNotifier::begin(const QString& key, const QString& summary, const QString& body) {
  if (enabled_)
    notifier_.notify(key, Notice{Notice::Kind::problem, summary, body});
}

void TransferNotifier::moved(const TransferSummary& summary) {
  if (!tellsMoves_ || summary.moved <= 0)
    return;
  const QString freed = QString::fromStdString(formatByteCount(summary.freedBytes));
  Notice notice{Notice::Kind::done, {}, {}};
  if (summary.moved == 1) {
    notice.summary = QStringLiteral("1 item moved, %1 freed").arg(freed);
    notice.body = QStringLiteral("It is on the NAS, verified, and no longer in Downloads.");
  } else {
    notice.summary = QStringLiteral("%1 items moved, %2 freed").arg(summary.moved).arg(freed);
    notice.body = QStringLiteral("They are on the NAS, verified, and no longer in Downloads.");
  }
  notifier_.notify(kMovedKey, notice);
}

void TransferNotifier::end(const QString& key) {
  if (enabled_)
    notifier_.withdraw(key);
}

void TransferNotifier::statusRead(const TransferStatus& status) {
  const bool unavailable = !status.connected && status.destination.has_value();
  if (unavailable == unavailable_)
    return;
  unavailable_ = unavailable;
  if (unavailable)
    begin(kUnavailableKey, QStringLiteral("NAS unavailable"),
          QString::fromStdString(status.message));
  else
    end(kUnavailableKey);
}

void TransferNotifier::itemsRead(const std::optional<TransferSummary>& summary,
                                 const std::vector<ItemState>& items) {
  if (summary) {
    moved(*summary);
    if (summary->failed == 0 && attention_) {
      attention_ = false;
      end(kAttentionKey);
    } else if (summary->failed > 0 && !attention_) {
      attention_ = true;
      begin(kAttentionKey, QStringLiteral("Downloads need attention"),
            (summary->failed == 1
                 ? QStringLiteral("1 item stayed in Downloads. ")
                 : QStringLiteral("%1 items stayed in Downloads. ").arg(summary->failed)) +
                whereToLook_);
    }
  }
  // An item whose move stopped after it went into its holding folder.
  std::set<std::string> held;
  for (const ItemState& item : items) {
    if (item.kind == ItemState::Kind::inTransfer && item.phase == Phase::holding)
      held.insert(item.name);
  }
  for (const std::string& name : held) {
    if (!held_.contains(name)) {
      begin(heldKey(name), QStringLiteral("A download is held"),
            QStringLiteral(
                "%1 is kept in a hidden holding folder in Downloads until its move finishes.")
                .arg(shownText(name)));
    }
  }
  for (const std::string& name : held_) {
    if (!held.contains(name))
      end(heldKey(name));
  }
  held_ = std::move(held);
}

}  // namespace larkferry
