// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// TransferNotifier: which conditions the desktop hears about. Each condition
// is told once when it begins and withdrawn when it ends:
//
//   "NAS unavailable"           the chosen NAS folder cannot be reached;
//                               withdrawn once a status finds it again
//   "Downloads need attention"  a pass left items behind; withdrawn after a
//                               pass with no failure
//   "A download is held"        one per item whose move stopped in its holding
//                               folder; withdrawn when the item is no longer held
//
// and, when asked for ("NotifyMovedItems", off by default), what a pass that
// moved something did: "3 items moved, 1.6 GB freed", each such summary
// replacing the one before; it is news, never withdrawn.
//
// With notifications of problems off ("DesktopNotifications"), conditions are
// still followed, so that turning them on does not announce old news; nothing
// is sent or withdrawn meanwhile. Main thread only; owns no thread.

#include <QString>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "records/item_state.h"
#include "records/transfer_summary.h"

namespace larkferry {

class TransferNotifier {
 public:
  // `notifier` must outlive this object. `whereToLook` ends the notice of
  // items that stayed: where the user reads why.
  explicit TransferNotifier(Notifier& notifier,
                            QString whereToLook = QStringLiteral("The activity window says why."));

  void setEnabled(bool on) { enabled_ = on; }
  void setTellsMoves(bool on) { tellsMoves_ = on; }
  // Every status read.
  void statusRead(const TransferStatus& status);
  // After a pass (`summary`, none for a status read alone) with the items it left.
  void itemsRead(const std::optional<TransferSummary>& summary,
                 const std::vector<ItemState>& items);

 private:
  void begin(const QString& key, const QString& summary, const QString& body);
  void moved(const TransferSummary& summary);
  void end(const QString& key);

  Notifier& notifier_;
  QString whereToLook_;
  bool enabled_ = true;
  bool tellsMoves_ = false;
  bool unavailable_ = false;
  bool attention_ = false;
  std::set<std::string> held_;
};

}  // namespace larkferry
