// Stand-ins for units still being written; each throws until it lands.
#include "records/downloads_transfer_engine.h"

namespace larkferry {
namespace fs = std::filesystem;
namespace {
// Because it never returns, the functions below can end in this call with no return statement
// despite their result types; "matches" gives the std::logic_error text "matches is not built
// yet."
[[noreturn]] void unwritten(const char* what) { throw std::logic_error(std::string(what) + " is not built yet."); }
}  // namespace
ContentManifest DownloadsTransferEngine::manifest(const fs::path&, const std::optional<IdentitySnapshot>&) const { unwritten("manifest"); }
std::string DownloadsTransferEngine::fileDigest(const fs::path&, const ItemIdentity&) const { unwritten("fileDigest"); }
std::pair<std::int64_t, std::string> DownloadsTransferEngine::digestDescriptor(int, const fs::path&) const { unwritten("digestDescriptor"); }
// Throws rather than answering nullopt, which a caller could take for a real result.
std::optional<std::pair<std::int64_t, std::string>> DownloadsTransferEngine::resourceFork(const fs::path&) { unwritten("resourceFork"); }
// Throws before any comparison, so neither equality nor a mismatch is ever reported.
bool DownloadsTransferEngine::matches(const ContentManifest&, const ContentManifest&) { unwritten("matches"); }
}  // namespace larkferry
