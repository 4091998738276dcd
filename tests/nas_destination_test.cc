// The NAS folder: measuring the mount that holds it, the URL that mounts its
// share again, and the checks that keep Downloads and the destination apart.
// Shares are ordinary folders that a mountinfo fixture declares cifs mounts.

#include "records/nas_destination.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/downloads_transfer_engine.h"
#include "support/engine_home.h"
#include "support/failure_text.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/record_printers.h"
#include "support/sentences.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::messageOf;

constexpr const char* kUnavailable =
    "The NAS folder is unavailable. Local downloads will stay on this computer.";
constexpr const char* kNotAShare =
    "Choose a folder on a mounted network share, rather than a local disk.";
constexpr const char* kSeparate =
    "The NAS destination must be separate from local Downloads and must not pass through a "
    "symbolic link.";
constexpr const char* kOtherShare =
    "The expected NAS share is not mounted at this destination. Local downloads will stay on this "
    "computer.";
constexpr const char* kLocked = test::sentence::kLocked;

// ---- reconnectURL ---------------------------------------------------------------

TEST(NASDestination, ReconnectURLIsSmbColonAndTheMountSourceOfAnSMBShare) {
  struct Case {
    const char* fileSystem;
    const char* mountSource;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"smbfs", "//nas.local/share", "smb://nas.local/share"},
      {"smbfs", "//alice@nas.local/share", "smb://alice@nas.local/share"},
      {"smbfs", "//WORK;alice@[::1]:1445/media", "smb://WORK;alice@[::1]:1445/media"},
      {"smbfs", "//nas/My%20Files", "smb://nas/My%20Files"},
      // Linux reports sources unescaped; the URL still names the share.
      {"smbfs", "//nas.local/media files", "smb://nas.local/media%20files"},
      {"smbfs", "//nas/Caf\u00E9", "smb://nas/Caf%C3%A9"},
      {"smbfs", "//nas/100%", "smb://nas/100%25"},
      {"smbfs", "//nas/a#b?c", "smb://nas/a%23b%3Fc"},
      {"smbfs", "//", std::nullopt},
      {"smbfs", "///share", std::nullopt},
      {"SMBFS", "//nas.local/share", std::nullopt},
      {"smb", "//nas.local/share", std::nullopt},
      {"nfs", "//nas.local/share", std::nullopt},
      {"sshfs", "//nas.local/share", std::nullopt},
      {"smbfs", "/nas.local/share", std::nullopt},
      {"smbfs", "nas.local:/export", std::nullopt},
      {"smbfs", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const NASDestination destination{"/n/d", "/n", c.mountSource, c.fileSystem};
    EXPECT_EQ(destination.reconnectURL(), c.url) << c.fileSystem << " " << c.mountSource;
  }
}

// ---- inspect ------------------------------------------------------------------------

class InspectTest : public ::testing::Test {
 protected:
  MountTable table() const { return world_.mounts().table(); }

  test::EngineHome world_;
};

TEST_F(InspectTest, AFolderOnADeclaredShareIsAccepted) {
  fs::create_directories(world_.share() / "Downloads/sub");
  const auto destination = NASDestination::inspect(world_.share() / "Downloads", table());
  EXPECT_EQ(destination, (NASDestination{(world_.share() / "Downloads").string(),
                                         world_.share().string(), "//server/share", "smbfs"}));
}

TEST_F(InspectTest, ThePathIsStandardizedButNotResolved) {
  fs::create_directories(world_.share() / "Downloads");
  const fs::path link = world_.root() / "shortcut";
  fs::create_directory_symlink(world_.share() / "Downloads", link);

  const auto destination = NASDestination::inspect(link.string() + "/./", table());
  EXPECT_EQ(destination.path, link.string());
  EXPECT_EQ(destination.mountPoint, world_.share().string());
  EXPECT_EQ(destination.fileSystem, "smbfs");

  const auto dotted = NASDestination::inspect(world_.share() / "Downloads/../Downloads", table());
  EXPECT_EQ(dotted.path, (world_.share() / "Downloads").string());
}

TEST_F(InspectTest, TheMountPointItselfIsAccepted) {
  EXPECT_EQ(NASDestination::inspect(world_.share(), table()), world_.shareDestination());
}

TEST_F(InspectTest, ALocalFolderIsRefusedAsNoNetworkShare) {
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(world_.downloads(), table()); }), kNotAShare);
}

TEST_F(InspectTest, AMissingFolderIsUnavailable) {
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(world_.share() / "gone", table()); }),
            kUnavailable);
}

TEST_F(InspectTest, AcceptsOnlyTheNetworkFileSystems) {
  struct Case {
    const char* kernelType;
    std::optional<std::string> reported;  // absent: refused as no share
  };
  const std::vector<Case> cases = {
      {"cifs", "smbfs"},         {"smb3", "smbfs"},
      {"nfs4", "nfs"},           {"nfs", "nfs"},
      {"fuse.davfs2", "webdav"}, {"fuse.afpfs", "afpfs"},
      {"fuse.sshfs", "sshfs"},   {"fuse.rclone", std::nullopt},
      {"9p", std::nullopt},      {"ext4", std::nullopt},
      {"tmpfs", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path folder = world_.root() / ("m" + std::to_string(i));
    fs::create_directory(folder);
    world_.mounts().mount(folder, cases[i].kernelType, "source" + std::to_string(i));
    if (cases[i].reported) {
      const auto destination = NASDestination::inspect(folder, table());
      EXPECT_EQ(destination.fileSystem, *cases[i].reported) << cases[i].kernelType;
      EXPECT_EQ(destination.mountSource, "source" + std::to_string(i)) << cases[i].kernelType;
    } else {
      EXPECT_EQ(messageOf([&] { NASDestination::inspect(folder, table()); }), kNotAShare)
          << cases[i].kernelType;
    }
  }
}

TEST_F(InspectTest, AShareMountedAtTheRootIsRefused) {
  world_.mounts().setRoot("cifs", "//server/everything");
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(world_.downloads(), table()); }), kNotAShare);
}

TEST_F(InspectTest, EveryCallMeasuresTheMountAfresh) {
  const MountTable mounts = table();
  EXPECT_NO_THROW(NASDestination::inspect(world_.share(), mounts));
  world_.mounts().unmount(world_.share());
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(world_.share(), mounts); }), kNotAShare);
  world_.mounts().mount(world_.share(), "cifs", test::EngineHome::kShareSource);
  EXPECT_EQ(NASDestination::inspect(world_.share(), mounts), world_.shareDestination());
}

// ---- Validation ----------------------------------------------------------------------

class ValidationTest : public ::testing::Test {
 protected:
  ValidationTest() : engine_(world_.engine()) {}

  test::EngineHome world_;
  std::unique_ptr<DownloadsTransferEngine> engine_;
};

TEST_F(ValidationTest, ADestinationOnTheShareItWasChosenOnPasses) {
  fs::create_directory(world_.share() / "Downloads");
  const auto chosen = NASDestination::inspect(world_.share() / "Downloads", engine_->mounts());
  EXPECT_NO_THROW(engine_->validate(chosen));
  EXPECT_NO_THROW(engine_->validate(world_.shareDestination()));
}

TEST_F(ValidationTest, APathThroughASymbolicLinkIsRefusedThoughInspectAcceptsIt) {
  fs::create_directory(world_.share() / "Downloads");
  const fs::path link = world_.home() / "NAS";
  fs::create_directory_symlink(world_.share(), link);
  const auto chosen = NASDestination::inspect(link / "Downloads", engine_->mounts());
  EXPECT_EQ(messageOf([&] { engine_->validate(chosen); }), kSeparate);
}

TEST_F(ValidationTest, DownloadsAndTheDestinationMustNotOverlap) {
  // Each of these folders is declared a share of its own, so only the
  // separation rule can refuse it.
  fs::create_directories(world_.downloads() / "To NAS");
  fs::create_directories(world_.home() / "Downloads2");
  const std::vector<std::pair<fs::path, bool>> cases = {
      {world_.downloads(), false},
      {world_.downloads() / "To NAS", false},
      {world_.home(), false},
      {world_.home() / "Downloads2", true},
  };
  for (const auto& [folder, accepted] : cases) {
    world_.mounts().mount(folder, "cifs", "//server/home");
    const NASDestination destination{folder.string(), folder.string(), "//server/home", "smbfs"};
    if (accepted) {
      EXPECT_NO_THROW(engine_->validate(destination)) << folder;
    } else {
      EXPECT_EQ(messageOf([&] { engine_->validate(destination); }), kSeparate) << folder;
    }
    world_.mounts().unmount(folder);
  }
  // The separation is a text comparison: a trailing slash or a dot changes
  // nothing.
  const NASDestination dotted{world_.downloads().string() + "/./", world_.share().string(),
                              test::EngineHome::kShareSource, "smbfs"};
  EXPECT_EQ(messageOf([&] { engine_->validate(dotted); }), kSeparate);
}

TEST_F(ValidationTest, AnotherShareAtThePathIsNotTheExpectedOne) {
  NASDestination recorded = world_.shareDestination();
  recorded.mountSource = "//bob@server/share";  // the same share, another user
  EXPECT_EQ(messageOf([&] { engine_->validate(recorded); }), kOtherShare);

  recorded = world_.shareDestination();
  recorded.fileSystem = "nfs";
  EXPECT_EQ(messageOf([&] { engine_->validate(recorded); }), kOtherShare);
}

TEST_F(ValidationTest, AnUnmountedShareFailsAndARemountedOnePassesAgain) {
  const auto recorded = world_.shareDestination();
  // A local folder now stands where the share was mounted.
  world_.mounts().unmount(world_.share());
  EXPECT_EQ(messageOf([&] { engine_->validate(recorded); }), kNotAShare);
  world_.mounts().mount(world_.share(), "cifs", test::EngineHome::kShareSource);
  EXPECT_NO_THROW(engine_->validate(recorded));

  NASDestination gone = recorded;
  gone.path = (world_.share() / "removed").string();
  EXPECT_EQ(messageOf([&] { engine_->validate(gone); }), kUnavailable);
}

TEST_F(ValidationTest, TheSeparationCheckComesBeforeTheMountCheck) {
  // Neither folder is declared a share, so the mount check refuses the one
  // outside Downloads; the one inside is refused for its place first.
  fs::create_directory(world_.root() / "not-mounted");
  const NASDestination elsewhere{(world_.root() / "not-mounted").string(), "/x", "//x/y", "smbfs"};
  EXPECT_EQ(messageOf([&] { engine_->validate(elsewhere); }), kNotAShare);
  const NASDestination inside{world_.downloads().string(), "/x", "//x/y", "smbfs"};
  EXPECT_EQ(messageOf([&] { engine_->validate(inside); }), kSeparate);
}

TEST_F(ValidationTest, DownloadsMustBeALocalFolder) {
  EXPECT_NO_THROW(engine_->checkDownloads());

  world_.mounts().mount(world_.downloads(), "cifs", "//server/downloads");
  EXPECT_EQ(messageOf([&] { engine_->checkDownloads(); }),
            "Downloads must remain on this computer, rather than on a network mount.");
  world_.mounts().unmount(world_.downloads());

  // A missing folder is told as missing, not as a network mount.
  fs::remove(world_.downloads());
  EXPECT_EQ(messageOf([&] { engine_->checkDownloads(); }),
            "There is no Downloads folder at " + world_.downloads().string() +
                ". Create it, and finished downloads saved there will be moved.");

  // A link to a perfectly local folder is still no folder.
  fs::create_directory(world_.home() / "Real Downloads");
  fs::create_directory_symlink(world_.home() / "Real Downloads", world_.downloads());
  EXPECT_EQ(messageOf([&] { engine_->checkDownloads(); }),
            "Downloads must be a normal local folder. Restore the old Downloads link with version "
            "2.0.1 before using automatic transfers.");
}

TEST_F(ValidationTest, SetDestinationStoresTheMeasuredFolder) {
  fs::create_directory(world_.share() / "Downloads");
  engine_->setDestination(world_.share() / "Downloads");

  const NASDestination expected{(world_.share() / "Downloads").string(), world_.share().string(),
                                test::EngineHome::kShareSource, "smbfs"};
  EXPECT_EQ(engine_->store().destination(), expected);
  EXPECT_EQ(test::readFile(engine_->store().configurationPath()), encode(expected));
  EXPECT_EQ(test::permissions(engine_->store().configurationPath()), 0600u);
  EXPECT_EQ(world_.engine()->store().destination(), expected);
}

TEST_F(ValidationTest, SetDestinationRefusesALocalFolderAndChangesNothing) {
  engine_->setDestination(world_.share());
  const std::string before = test::readFile(engine_->store().configurationPath());
  EXPECT_EQ(messageOf([&] { engine_->setDestination(world_.home()); }), kNotAShare);
  EXPECT_EQ(test::readFile(engine_->store().configurationPath()), before);
  EXPECT_EQ(engine_->store().destination(), world_.shareDestination());
}

TEST_F(ValidationTest, SetDestinationWhileAnotherProcessHoldsTheLockChangesNothing) {
  fs::create_directory(world_.share() / "Downloads");
  engine_->setDestination(world_.share());
  const std::string before = test::readFile(engine_->store().configurationPath());

  const test::LockHolder holder(engine_->store().lockPath());
  EXPECT_EQ(messageOf([&] { engine_->setDestination(world_.share() / "Downloads"); }), kLocked);
  EXPECT_EQ(test::readFile(engine_->store().configurationPath()), before);
  EXPECT_EQ(engine_->store().destination(), world_.shareDestination());
}

}  // namespace
}  // namespace larkferry
