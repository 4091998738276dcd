#include "engine/stop_request.h"

namespace larkferry {

void DownloadsTransferEngine::stopIfRequested() const {
  if (stoppable_ && stopRequested()) {
    throw TransferStopped(*stoppable_);
  }
}

}  // namespace larkferry
