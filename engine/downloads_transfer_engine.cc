// The composition root: see engine/downloads_transfer_engine.h.

#include "engine/downloads_transfer_engine.h"

#include "records/downloads_folder.h"

namespace larkferry {

namespace fs = std::filesystem;

DownloadsTransferEngine::DownloadsTransferEngine(fs::path home,
                                                 std::optional<fs::path> stateDirectory,
                                                 LogSink logSink, MountTable mountTable)
    : DownloadsTransferEngine(
          EngineOptions{std::move(home), std::move(stateDirectory), std::move(mountTable)},
          EngineCallbacks{.log = std::move(logSink)}) {}

DownloadsTransferEngine::DownloadsTransferEngine(EngineOptions options, EngineCallbacks callbacks,
                                                 StepHooks hooks)
    : home_(std::move(options.home)),
      mounts_(std::move(options.mounts)),
      downloads_(downloadsFolder(home_)),
      callbacks_(std::move(callbacks)),
      hooks_(std::move(hooks)),
      store_(options.stateDirectory ? std::move(*options.stateDirectory)
                                    : defaultStateDirectory(home_),
             downloads_, mounts_),
      activity_(callbacks_.activity) {
  setRateLimit(options.rateLimit);
}

}  // namespace larkferry
