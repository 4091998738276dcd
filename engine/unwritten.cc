// Stand-ins for units still being written; each throws until it lands.
#include "records/downloads_transfer_engine.h"

namespace larkferry {
namespace fs = std::filesystem;
namespace {
[[noreturn]] void unwritten(const char* what) { throw std::logic_error(std::string(what) + " is not built yet."); }
}  // namespace
std::int64_t DownloadsTransferEngine::transfer(const std::string&, const IdentitySnapshot&, const NASDestination&) { unwritten("transfer"); }
std::string DownloadsTransferEngine::targetName(const std::string&, const fs::path&) { unwritten("targetName"); }
ContentManifest DownloadsTransferEngine::manifest(const fs::path&, const std::optional<IdentitySnapshot>&) const { unwritten("manifest"); }
std::string DownloadsTransferEngine::fileDigest(const fs::path&, const ItemIdentity&) const { unwritten("fileDigest"); }
std::pair<std::int64_t, std::string> DownloadsTransferEngine::digestDescriptor(int, const fs::path&) const { unwritten("digestDescriptor"); }
std::optional<std::pair<std::int64_t, std::string>> DownloadsTransferEngine::resourceFork(const fs::path&) { unwritten("resourceFork"); }
bool DownloadsTransferEngine::matches(const ContentManifest&, const ContentManifest&) { unwritten("matches"); }
void DownloadsTransferEngine::publish(const fs::path&, const fs::path&, const ContentManifest&) { unwritten("publish"); }
void DownloadsTransferEngine::copyExclusiveContents(const fs::path&, const fs::path&, const ContentManifest&) { unwritten("copyExclusiveContents"); }
void DownloadsTransferEngine::flushCopy(const fs::path&, const ContentManifest&) const { unwritten("flushCopy"); }
void DownloadsTransferEngine::moveExclusive(const fs::path&, const fs::path&) const { unwritten("moveExclusive"); }
std::int64_t DownloadsTransferEngine::finish(TransferReceipt&) { unwritten("finish"); }
void DownloadsTransferEngine::restoreHeldIfPossible(TransferReceipt&) { unwritten("restoreHeldIfPossible"); }
void DownloadsTransferEngine::cleanStaging(const TransferReceipt&) { unwritten("cleanStaging"); }
void DownloadsTransferEngine::recoverPending(TransferSummary&) {}
}  // namespace larkferry
