// SPDX-License-Identifier: GPL-3.0-or-later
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
      stop_(callbacks_.stopRequested),
      log_(callbacks_.log),
      store_(options.stateDirectory ? std::move(*options.stateDirectory)
                                    : defaultStateDirectory(home_),
             downloads_, mounts_, [this](const std::string& line) { log_(line); }),
      activity_(callbacks_.activity),
      validation_(downloads_, mounts_),
      scanner_(hooks_.inUseOverride),
      reader_(ReadContext{store_, scanner_, downloads_, mounts_, callbacks_.progress, stop_,
                          rateLimit_}),
      publisher_(store_, reader_, hooks_),
      staging_(StagingEntries::Parts{store_, validation_, scanner_, downloads_}),
      cleanup_(LocalCleanup::Parts{store_, validation_, scanner_, reader_, publisher_, staging_,
                                   activity_, log_, hooks_, downloads_}),
      copy_(StagedCopy::Parts{store_, validation_, scanner_, reader_, publisher_, cleanup_,
                              staging_, activity_, log_, hooks_, callbacks_.progress, stop_,
                              rateLimit_, downloads_}),
      recovery_(Recovery::Parts{store_, validation_, scanner_, reader_, publisher_, cleanup_,
                                staging_, log_, downloads_}),
      chooseFolderHint_(std::move(options.chooseFolderHint)) {
  setRateLimit(options.rateLimit);
}

std::string DownloadsTransferEngine::noDestinationMessage() const {
  if (store_.destinationUnreadable()) {
    return "The NAS folder setting " + store_.configurationPath().string() +
           " could not be read. Choose your NAS downloads folder again " + chooseFolderHint_ +
           ". Local downloads remain on this computer until then.";
  }
  return "Choose your NAS downloads folder " + chooseFolderHint_ +
         ". Local downloads remain on this computer until then.";
}

}  // namespace larkferry
