// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/stop_request.h"

namespace larkferry {

void DownloadsTransferEngine::stopIfRequested() const {
  if (stoppable_ && stopRequested()) {
    throw TransferStopped(*stoppable_);
  }
}

}  // namespace larkferry
