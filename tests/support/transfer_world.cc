// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/transfer_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "records/download_rules.h"
#include "records/json_codec.h"
#include "support/files.h"
#include "support/journal_fixture.h"
#include "support/staging_entries.h"

namespace larkferry::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHoldingPrefix = ".nas-download-pending-";

// Sorted because directory_iterator promises no order; the checks then visit entries, and report
// the first bad one, in the same order each time.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Two folders deep, with an empty folder and a link: each kind of entry
// once or twice, no more, since every entry adds its calls to every loop.
void makeTree(const fs::path& root) {
  fs::create_directories(root / "raw" / "deep");
  writeFile(root / "raw" / "b.raw", patternBytes(5000, 3));
  writeFile(root / "raw" / "deep" / "c.txt", "c\n");
  fs::create_directory(root / "raw" / "empty");
  // The target is relative to the link's own folder, so the link still points inside the tree
  // after the whole tree has moved.
  fs::create_symlink("raw/b.raw", root / "latest");
}

}  // namespace

// /dev/shm is memory-backed on Linux, so flushes there wait for no disk. If it is missing or not
// writable, the system's temporary folder is used instead.
fs::path flushFreeFolder() {
  std::error_code error;
  return fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
             ? fs::path("/dev/shm")
             : fs::temp_directory_path();
}

namespace {

DeclaredShare makeShare(const WorldPlan& plan) {
  if (plan.shareParent.empty()) {
    return DeclaredShare(flushFreeFolder());
  }
  return DeclaredShare(flushFreeFolder(), plan.shareParent);
}

}  // namespace

TransferWorld::TransferWorld(const WorldPlan& plan) : plan_(plan), share_(makeShare(plan)) {
  const fs::path downloads = share_.downloads();
  const fs::path nas = share_.nasFolder();
  if (plan.shape == ItemShape::kFile) {
    itemName_ = plan.alreadyOnNAS ? "report (1).pdf" : "report.pdf";
    writeFile(downloads / itemName_, patternBytes(70'000, 1));
    if (plan.alreadyOnNAS) {
      writeFile(nas / "report.pdf", patternBytes(70'000, 1));
    }
  } else {
    itemName_ = "photos";
    makeTree(downloads / itemName_);
  }
  makeQuiet(downloads / itemName_);
  item_ = contentTree(downloads / itemName_);

  writeFile(downloads / "video.mp4.part", "still arriving");
  writeFile(nas / "keep.txt", "kept\n");
  if (plan.nameTaken) {
    if (plan.shape == ItemShape::kFile) {
      writeFile(nas / itemName_, "another report\n");
    } else {
      fs::create_directory(nas / itemName_);
      writeFile(nas / itemName_ / "old.jpg", "old\n");
    }
  }
  for (const auto& name : namesIn(nas)) {
    bystanders_[nas / name] = snapshotTree(nas / name);
  }
  bystanders_[downloads / "video.mp4.part"] = snapshotTree(downloads / "video.mp4.part");

  if (!plan.subfolder.empty()) {
    writeRules(share_.home() / ".config" / "Larkferry" / "rules.json",
               RulesDocument{
                   .rules = {DownloadRule{
                       .kind = plan.shape == ItemShape::kFile ? ItemKind::file : ItemKind::folder,
                       .action = DownloadRule::Action::moveToSubfolder,
                       .subfolder = plan.subfolder}},
                   .unfinishedEndings = {}});
  }
  share_.engine();  // chooses the NAS folder
}

fs::path TransferWorld::publishedFolder() const {
  return plan_.subfolder.empty() ? share_.nasFolder() : share_.nasFolder() / plan_.subfolder;
}

std::vector<std::string> TransferWorld::command(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {LARKFERRY_CTL,
                                   "--home",
                                   share_.home().string(),
                                   "--state-dir",
                                   share_.stateDirectory().string(),
                                   "--mount-table",
                                   share_.mountinfo().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::vector<std::string> TransferWorld::environment(bool traced) {
  // LeakSanitizer inspects the process through ptrace, which fails while strace is already tracing
  // it, so leak detection is on only for untraced runs.
  return {traced ? "ASAN_OPTIONS=detect_leaks=0" : "ASAN_OPTIONS=detect_leaks=1"};
}

TraceRequest TransferWorld::tracedPass(const fs::path& log, std::vector<Fault> faults) const {
  TraceRequest request;
  request.command = command({"run", "--now"});
  request.syscalls = kFileSystemCalls;
  request.log = log;
  request.faults = std::move(faults);
  // A fault the loop aims at the link call itself replaces the refusal; the
  // calls before it are the same either way.
  if (plan_.linkRefused &&
      std::none_of(request.faults.begin(), request.faults.end(),
                   [](const Fault& fault) { return fault.syscall == "link"; })) {
    // Occurrence 0 leaves `when=` out of the strace expression, so every link call in every thread
    // fails with EPERM.
    request.faults.push_back(Fault{"link", "error=EPERM", 0});
  }
  request.environment = environment(true);
  return request;
}

// Without a rename refusal the program runs untraced and with leak detection. Otherwise it runs
// under strace with its log discarded, and the refusals apply only to calls that name a path in
// request.paths.
RunOutcome TransferWorld::pass() const {
  if (!plan_.renameRefused) {
    // In a PID namespace of its own, the in-use scan reads two processes
    // rather than every process of the machine: faster, and no stranger can
    // hold the item.
    std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--mount-proc"};
    const auto ctl = command({"run", "--now"});
    argv.insert(argv.end(), ctl.begin(), ctl.end());
    return runCommand(argv, std::chrono::seconds(60), environment(false));
  }
  // Only renames that name a published name are refused: the local moves
  // into and out of the holding folder are real renames on a real disk.
  TraceRequest request;
  request.command = command({"run", "--now"});
  request.syscalls = "renameat2";
  request.faults = {Fault{"renameat2", "error=EINVAL", 0}};
  if (plan_.linkRefused) {
    request.syscalls += ",link";
    request.faults.push_back(Fault{"link", "error=EPERM", 0});
  }
  for (const auto& name : publishedNames()) {
    request.paths.push_back((share_.nasFolder() / name).string());
  }
  request.environment = environment(true);
  request.limit = std::chrono::seconds(60);
  return runTraced(request);
}

// The names a refusal in pass covers: the plain name, then numbers 2 to 5 set before the last
// extension. "report.pdf" gives "report (2).pdf" up to "report (5).pdf"; "photos" has no dot and
// gives "photos (2)" and so on. A rename to a name outside this list would not be refused.
std::vector<std::string> TransferWorld::publishedNames() const {
  std::vector<std::string> names = {itemName_};
  const auto dot = itemName_.rfind('.');
  const std::string base = dot == std::string::npos ? itemName_ : itemName_.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : itemName_.substr(dot);
  for (int n = 2; n <= 5; ++n) {
    names.push_back(base + " (" + std::to_string(n) + ")" + extension);
  }
  return names;
}

testing::AssertionResult TransferWorld::itemSafe() const {
  const fs::path downloads = share_.downloads();
  if (contentTree(downloads / itemName_) == item_) {
    return testing::AssertionSuccess();
  }
  for (const auto& name : namesIn(downloads)) {
    if (name.starts_with(kHoldingPrefix) && contentTree(downloads / name / "payload") == item_) {
      return testing::AssertionSuccess();
    }
  }
  for (const auto& name : namesIn(publishedFolder())) {
    const fs::path entry = publishedFolder() / name;
    if (!name.starts_with('.') && !bystanders_.contains(entry) && contentTree(entry) == item_) {
      return testing::AssertionSuccess();
    }
  }
  // The copy the share held before, which I2 keeps unchanged.
  if (plan_.alreadyOnNAS && contentTree(share_.nasFolder() / "report.pdf") == item_) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "I1: the item's bytes are nowhere complete.\n" << where();
}

testing::AssertionResult TransferWorld::bystandersKept() const {
  for (const auto& [path, before] : bystanders_) {
    // A bystander that has vanished is compared as an empty snapshot rather than read from disk.
    const auto now = present(path) ? snapshotTree(path) : decltype(before){};
    if (now != before) {
      return testing::AssertionFailure() << "I2: " << path << " changed.\n" << where();
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult TransferWorld::endedCleanly(bool emptyHoldingAllowed) const {
  const fs::path downloads = share_.downloads();
  if (present(downloads / itemName_)) {
    return testing::AssertionFailure() << "I3: the item is still in Downloads.\n" << where();
  }
  for (const auto& name : namesIn(downloads)) {
    if (name.starts_with(kHoldingPrefix) &&
        !(emptyHoldingAllowed && fs::is_empty(downloads / name))) {
      return testing::AssertionFailure() << "I3: a holding folder is left: " << name << "\n"
                                         << where();
    }
  }
  // Nothing of the move is left hidden on the share either.
  for (const fs::path& folder : {share_.nasFolder(), publishedFolder()}) {
    if (const std::vector<std::string> staged = stagingEntries(folder); !staged.empty()) {
      return testing::AssertionFailure()
             << "I3: a staging entry is left on the share: " << staged.front() << "\n"
             << where();
    }
  }
  int copies = 0;
  std::string published;
  for (const auto& name : namesIn(publishedFolder())) {
    const fs::path entry = publishedFolder() / name;
    if (name.starts_with('.') || bystanders_.contains(entry)) {
      continue;
    }
    if (contentTree(entry) != item_) {
      return testing::AssertionFailure()
             << "I3: " << name << " is a user-visible entry that is not the item.\n"
             << where();
    }
    ++copies;
    published = name;
  }
  // Already on the NAS: the copy there was the share's, and stays the only one.
  if (plan_.alreadyOnNAS && copies == 0) {
    published = "report.pdf";
  } else if (copies != 1) {
    return testing::AssertionFailure()
           << "I3: " << copies << " complete copies on the share instead of one.\n"
           << where();
  }
  bool completed = false;
  for (const auto& receipt : receipts()) {
    if (receipt.isActive()) {
      return testing::AssertionFailure()
             << "I3: receipt " << receipt.id << " is still " << toText(receipt.phase) << ".\n"
             << where();
    }
    completed = completed || (receipt.phase == Phase::complete && receipt.targetName == published);
  }
  if (!completed) {
    return testing::AssertionFailure() << "I3: no complete receipt for " << published << ".\n"
                                       << where();
  }
  return testing::AssertionSuccess();
}

std::string TransferWorld::picture() const {
  std::string text = "Downloads:\n" + describe(contentTree(share_.downloads())) + "NAS folder:\n" +
                     describe(contentTree(share_.nasFolder())) + "Journal:\n";
  for (const auto& receipt : receipts()) {
    text += "  " + receipt.id + " " + std::string(toText(receipt.phase)) + " " + receipt.name +
            " -> " + receipt.targetName + "\n";
  }
  return text;
}

std::vector<TransferReceipt> TransferWorld::receipts() const {
  return journalOnDisk(share_.stateDirectory()).receipts;
}

// Puts the expected content ahead of the current picture, so a failure message shows both sides of
// the comparison.
std::string TransferWorld::where() const {
  std::string text = "The item " + itemName_ + " holds:\n" + describe(item_) + picture();
  return text;
}

bool fullReliabilityRun() {
  const char* full = std::getenv("LARKFERRY_RELIABILITY_FULL");
  // Only the exact value "1" turns the full run on; unset, empty or "true" leaves it off.
  return full != nullptr && std::string(full) == "1";
}

}  // namespace larkferry::test
