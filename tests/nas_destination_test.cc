// SPDX-License-Identifier: GPL-3.0-or-later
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
#include "support/declared_share.h"
#include "support/failure_text.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/record_printers.h"
#include "support/sentences.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::messageOf;

// Sets up folders and declared mounts in a test::EngineHome, then asks NASDestination and
// DownloadsTransferEngine for a verdict on them. A destination usually starts in inspect, which
// records the path, mount point, mount source and file system; validate then measures the mount
// again and holds the result against that record. Some tests write the record by hand so that a
// single rule is left to refuse it. Refusals are compared as whole sentences through failureOf, so
// the constants here must match the thrown messages to the letter.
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
  // The "%20" already in a source is kept, while the lone "%" ending "100%" becomes "%25". "#" and
  // "?" must be escaped because they would start a fragment or a query, and the accented letter
  // becomes its two UTF-8 bytes, C3 A9. A source with no host between the slashes gives no URL,
  // and the file system must be exactly "smbfs", in lower case.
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
    // Path and mount point are the same for every case, so only the source and the file system can
    // account for a different result.
    const NASDestination destination{"/n/d", "/n", c.mountSource, c.fileSystem};
    EXPECT_EQ(destination.reconnectURL(), c.url) << c.fileSystem << " " << c.mountSource;
  }
}

// ---- place ------------------------------------------------------------------------

TEST(NASDestination, ThePlaceIsTheShareURLOfADesktopMountAndThePathOfAKernelMount) {
  const std::string gvfs = "/run/user/1000/gvfs/";
  const std::string kio = "/run/user/1000/kio-fuse-Ab12Cd/";
  struct Case {
    NASDestination destination;
    std::string place;
  };
  const std::vector<Case> cases = {
      {{gvfs + "smb-share:port=4450,server=127.0.0.1,share=share/Downloads",
        gvfs + "smb-share:port=4450,server=127.0.0.1,share=share", "//127.0.0.1:4450/share",
        "smbfs"},
       "smb://127.0.0.1:4450/share/Downloads"},
      {{gvfs + "smb-share:server=nas,share=media", gvfs + "smb-share:server=nas,share=media",
        "//nas/media", "smbfs"},
       "smb://nas/media"},
      {{gvfs + "smb-share:server=nas,share=media%20files/My Downloads/2027",
        gvfs + "smb-share:server=nas,share=media%20files", "//nas/media files", "smbfs"},
       "smb://nas/media files/My Downloads/2027"},
      {{gvfs + "sftp:host=nas,user=bob/srv/share/Downloads", gvfs + "sftp:host=nas,user=bob",
        "sftp://bob@nas", "sshfs"},
       "sftp://bob@nas/srv/share/Downloads"},
      {{gvfs + "dav:host=cloud,ssl=true,prefix=%2Fdav/Downloads",
        gvfs + "dav:host=cloud,ssl=true,prefix=%2Fdav", "davs://cloud/dav", "webdav"},
       "davs://cloud/dav/Downloads"},
      {{gvfs + "afp-volume:host=mac,volume=Shared/In", gvfs + "afp-volume:host=mac,volume=Shared",
        "afp://mac/Shared", "afpfs"},
       "afp://mac/Shared/In"},
      {{gvfs + "nfs:host=nas,prefix=%2Fexport/In", gvfs + "nfs:host=nas,prefix=%2Fexport",
        "nfs://nas/export", "nfs"},
       "nfs://nas/export/In"},
      {{kio + "smb/alice@nas/media/Downloads", kio + "smb/alice@nas/media", "smb://alice@nas/media",
        "smbfs"},
       "smb://alice@nas/media/Downloads"},
      {{kio + "sftp/nas:2222/srv", kio + "sftp/nas:2222", "sftp://nas:2222", "sshfs"},
       "sftp://nas:2222/srv"},
      // Shares the system mounted are known by their mount point.
      {{"/mnt/nas/Downloads", "/mnt/nas", "//nas/media", "smbfs"}, "/mnt/nas/Downloads"},
      {{"/mnt/nfs/Downloads", "/mnt/nfs", "nas:/export", "nfs"}, "/mnt/nfs/Downloads"},
      {{"/mnt/dav/Downloads", "/mnt/dav", "https://cloud/remote.php/webdav", "webdav"},
       "/mnt/dav/Downloads"},
      {{"/home/bob/nas/in", "/home/bob/nas", "bob@nas:/srv", "sshfs"}, "/home/bob/nas/in"},
      {{"/home/bob/rc/in", "/home/bob/rc", "nas:media", "rclone"}, "/home/bob/rc/in"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.destination.place(), c.place) << c.destination.path;
  }
  const NASDestination share = cases.front().destination;
  EXPECT_EQ(share.placeOf(share.path + "/report.pdf"),
            "smb://127.0.0.1:4450/share/Downloads/report.pdf");
  // A path that is not on the share is shown as it stands.
  EXPECT_EQ(share.placeOf("/home/bob/Downloads/x"), "/home/bob/Downloads/x");
  EXPECT_EQ(share.placeOf(gvfs + "smb-share:port=4450,server=127.0.0.1,share=other/x"),
            gvfs + "smb-share:port=4450,server=127.0.0.1,share=other/x");
}

// ---- inspect ------------------------------------------------------------------------

class InspectTest : public ::testing::Test {
 protected:
  MountTable table() const { return world_.mounts(); }

  test::DeclaredShare world_{test::NasLayout::isMountPoint};
};

TEST_F(InspectTest, AFolderOnADeclaredShareIsAccepted) {
  fs::create_directories(world_.nasFolder() / "Downloads/sub");
  const auto destination = NASDestination::inspect(world_.nasFolder() / "Downloads", table());
  EXPECT_EQ(destination, (NASDestination{(world_.nasFolder() / "Downloads").string(),
                                         world_.nasFolder().string(), "//server/share", "smbfs"}));
}

TEST_F(InspectTest, ThePathIsStandardizedButNotResolved) {
  fs::create_directories(world_.nasFolder() / "Downloads");
  const fs::path link = world_.root() / "shortcut";
  fs::create_directory_symlink(world_.nasFolder() / "Downloads", link);

  const auto destination = NASDestination::inspect(link.string() + "/./", table());
  EXPECT_EQ(destination.path, link.string());
  EXPECT_EQ(destination.mountPoint, world_.nasFolder().string());
  EXPECT_EQ(destination.fileSystem, "smbfs");

  const auto dotted =
      NASDestination::inspect(world_.nasFolder() / "Downloads/../Downloads", table());
  EXPECT_EQ(dotted.path, (world_.nasFolder() / "Downloads").string());
}

TEST_F(InspectTest, TheMountPointItselfIsAccepted) {
  EXPECT_EQ(NASDestination::inspect(world_.nasFolder(), table()), world_.destination());
}

TEST_F(InspectTest, ALocalFolderIsRefusedAsNoNetworkShare) {
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(world_.downloads(), table()); }), kNotAShare);
}

TEST_F(InspectTest, AMissingFolderIsUnavailable) {
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(world_.nasFolder() / "gone", table()); }),
            kUnavailable);
}

TEST_F(InspectTest, AcceptsTheNetworkFileSystemsAndNamesTheOthers) {
  const std::string others =
      ", not a kind of share that verified copies are kept on. Choose a folder on an SMB, NFS, "
      "SFTP, WebDAV or AFP share, or on an rclone mount.";
  struct Case {
    const char* kernelType;
    std::optional<std::string> reported;  // absent: refused
    std::string refusal;                  // after the folder's path
  };
  const std::vector<Case> cases = {
      {"cifs", "smbfs", ""},
      {"smb3", "smbfs", ""},
      {"nfs4", "nfs", ""},
      {"nfs", "nfs", ""},
      {"fuse.davfs2", "webdav", ""},
      {"fuse.afpfs", "afpfs", ""},
      {"fuse.sshfs", "sshfs", ""},
      {"fuse.rclone", "rclone", ""},
      {"9p", std::nullopt, " is a 9p share of a virtual machine's host" + others},
      {"fuse.s3fs", std::nullopt, " is an S3 bucket mounted with s3fs" + others},
      {"ceph", std::nullopt, " is a CephFS file system" + others},
      {"fuse.curlftpfs", std::nullopt, " is an FTP share mounted with curlftpfs" + others},
      {"ext4", std::nullopt, ""},
      {"tmpfs", std::nullopt, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path folder = world_.root() / ("m" + std::to_string(i));
    fs::create_directory(folder);
    world_.mountTable().mount(folder, cases[i].kernelType, "source" + std::to_string(i));
    if (cases[i].reported) {
      const auto destination = NASDestination::inspect(folder, table());
      EXPECT_EQ(destination.fileSystem, *cases[i].reported) << cases[i].kernelType;
      EXPECT_EQ(destination.mountSource, "source" + std::to_string(i)) << cases[i].kernelType;
    } else {
      const std::string expected =
          cases[i].refusal.empty() ? std::string(kNotAShare) : folder.string() + cases[i].refusal;
      EXPECT_EQ(messageOf([&] { NASDestination::inspect(folder, table()); }), expected)
          << cases[i].kernelType;
    }
  }
}

TEST_F(InspectTest, DesktopMountsOfOtherKindsAreNamedByTheirPlace) {
  const fs::path gvfs = world_.root() / "gvfs";
  const fs::path kio = world_.root() / "kio";
  fs::create_directories(gvfs / "ftp:host=ftp.example/pub");
  fs::create_directories(gvfs / "smb-share:server=nas,share=media/Downloads");
  fs::create_directories(kio / "ftp/ftp.example/pub");
  fs::create_directories(kio / "smb/nas/media/Downloads");
  world_.mountTable().mount(gvfs, "fuse.gvfsd-fuse", "gvfsd-fuse");
  world_.mountTable().mount(kio, "fuse.kio-fuse", "kio-fuse");

  EXPECT_EQ(messageOf([&] { NASDestination::inspect(gvfs / "ftp:host=ftp.example/pub", table()); }),
            "ftp://ftp.example/pub is an FTP share, not a kind of share that verified copies are "
            "kept on. Choose a folder on an SMB, NFS, SFTP, WebDAV or AFP share, or on an rclone "
            "mount.");
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(kio / "ftp/ftp.example/pub", table()); }),
            "ftp://ftp.example/pub is an FTP share, not a kind of share that verified copies are "
            "kept on. Choose a folder on an SMB, NFS, SFTP, WebDAV or AFP share, or on an rclone "
            "mount.");
  for (const fs::path& root : {gvfs, kio / "smb"}) {
    EXPECT_EQ(messageOf([&] { NASDestination::inspect(root, table()); }),
              root.string() +
                  " holds the shares the desktop mounted, and is none of them. Choose a folder "
                  "inside one of its shares.");
  }
  EXPECT_EQ(
      NASDestination::inspect(gvfs / "smb-share:server=nas,share=media/Downloads", table()).place(),
      "smb://nas/media/Downloads");
  EXPECT_EQ(NASDestination::inspect(kio / "smb/nas/media/Downloads", table()).place(),
            "smb://nas/media/Downloads");
}

TEST_F(InspectTest, AShareMountedAtTheRootIsRefused) {
  world_.mountTable().setRoot("cifs", "//server/everything");
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(world_.downloads(), table()); }), kNotAShare);
}

TEST_F(InspectTest, EveryCallMeasuresTheMountAfresh) {
  const MountTable mounts = table();
  EXPECT_NO_THROW(NASDestination::inspect(world_.nasFolder(), mounts));
  world_.mountTable().unmount(world_.nasFolder());
  EXPECT_EQ(messageOf([&] { NASDestination::inspect(world_.nasFolder(), mounts); }), kNotAShare);
  world_.mountTable().mount(world_.nasFolder(), "cifs", test::DeclaredShare::kShareSource);
  EXPECT_EQ(NASDestination::inspect(world_.nasFolder(), mounts), world_.destination());
}

// ---- choose and checkAbilities ------------------------------------------------------

TEST_F(InspectTest, AChosenFolderThatIsNotThereIsToldApartFromAShareThatIsGone) {
  const fs::path gvfs = world_.root() / "gvfs";
  fs::create_directories(gvfs);
  world_.mountTable().mount(gvfs, "fuse.gvfsd-fuse", "gvfsd-fuse");
  fs::create_directories(world_.nasFolder() / "Downloads");
  test::writeFile(world_.nasFolder() / "notes.txt", "notes\n");
  const fs::path unmounted = gvfs / "smb-share:server=nas,share=media/Downloads";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {world_.nasFolder() / "Downloadz",
       "There is no folder " + (world_.nasFolder() / "Downloadz").string() +
           " on an SMB share. Check its name, or create the folder first."},
      {world_.nasFolder() / "a/b/c",
       "There is no folder " + (world_.nasFolder() / "a/b/c").string() +
           " on an SMB share. Check its name, or create the folder first."},
      {unmounted, unmounted.string() +
                      " is on a share that is not mounted. Mount the share in the file manager, "
                      "then choose the folder again."},
      {world_.root() / "nowhere/folder", "There is no folder " +
                                             (world_.root() / "nowhere/folder").string() +
                                             ". Check its name, and that its share is mounted."},
      {world_.nasFolder() / "notes.txt",
       (world_.nasFolder() / "notes.txt").string() + " is a file, not a folder. Choose a folder."},
      {world_.nasFolder() / "notes.txt/x",
       "There is no folder " + (world_.nasFolder() / "notes.txt/x").string() +
           " on an SMB share. Check its name, or create the folder first."},
  };
  for (const auto& [folder, message] : cases) {
    EXPECT_EQ(messageOf([&] { NASDestination::choose(folder, table()); }), message) << folder;
  }
  EXPECT_EQ(NASDestination::choose(world_.nasFolder() / "Downloads", table()),
            NASDestination::inspect(world_.nasFolder() / "Downloads", table()));
}

TEST_F(InspectTest, AFolderThatCanHoldVerifiedCopiesPassesAndKeepsNothingOfTheTrial) {
  fs::create_directories(world_.nasFolder() / "Downloads");
  const auto chosen = NASDestination::choose(world_.nasFolder() / "Downloads", table());
  EXPECT_NO_THROW(chosen.checkAbilities());
  EXPECT_TRUE(fs::is_empty(world_.nasFolder() / "Downloads"));
}

TEST_F(InspectTest, AShareWithoutWriteAccessIsRefusedByItsKind) {
  // /sys refuses every new file, to root as well: a share mounted read-only
  // or without the user's rights answers the same way.
  for (const auto& [fileSystem, kind] : std::vector<std::pair<std::string, std::string>>{
           {"smbfs", "an SMB share"}, {"rclone", "an rclone mount"}}) {
    const NASDestination readOnly{"/sys", "/sys", "//nas/sys", fileSystem};
    EXPECT_EQ(messageOf([&] { readOnly.checkAbilities(); }),
              "/sys is " + kind +
                  " without write access (Permission denied). Choose a folder you can write to.");
  }
}

// ---- Validation ----------------------------------------------------------------------

class ValidationTest : public ::testing::Test {
 protected:
  ValidationTest() : engine_(world_.engineWithNoFolder()) {}

  test::DeclaredShare world_{test::NasLayout::isMountPoint};
  std::unique_ptr<DownloadsTransferEngine> engine_;
};

TEST_F(ValidationTest, ADestinationOnTheShareItWasChosenOnPasses) {
  fs::create_directory(world_.nasFolder() / "Downloads");
  const auto chosen = NASDestination::inspect(world_.nasFolder() / "Downloads", engine_->mounts());
  EXPECT_NO_THROW(engine_->validation().validate(chosen));
  EXPECT_NO_THROW(engine_->validation().validate(world_.destination()));
}

TEST_F(ValidationTest, APathThroughASymbolicLinkIsRefusedThoughInspectAcceptsIt) {
  fs::create_directory(world_.nasFolder() / "Downloads");
  const fs::path link = world_.home() / "NAS";
  fs::create_directory_symlink(world_.nasFolder(), link);
  const auto chosen = NASDestination::inspect(link / "Downloads", engine_->mounts());
  EXPECT_EQ(messageOf([&] { engine_->validation().validate(chosen); }), kSeparate);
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
    world_.mountTable().mount(folder, "cifs", "//server/home");
    const NASDestination destination{folder.string(), folder.string(), "//server/home", "smbfs"};
    if (accepted) {
      EXPECT_NO_THROW(engine_->validation().validate(destination)) << folder;
    } else {
      EXPECT_EQ(messageOf([&] { engine_->validation().validate(destination); }), kSeparate)
          << folder;
    }
    world_.mountTable().unmount(folder);
  }
  // The separation is a text comparison: a trailing slash or a dot changes
  // nothing.
  const NASDestination dotted{world_.downloads().string() + "/./", world_.nasFolder().string(),
                              test::DeclaredShare::kShareSource, "smbfs"};
  EXPECT_EQ(messageOf([&] { engine_->validation().validate(dotted); }), kSeparate);
}

TEST_F(ValidationTest, AnotherShareAtThePathIsNotTheExpectedOne) {
  NASDestination recorded = world_.destination();
  recorded.mountSource = "//bob@server/share";  // the same share, another user
  EXPECT_EQ(messageOf([&] { engine_->validation().validate(recorded); }), kOtherShare);

  recorded = world_.destination();
  recorded.fileSystem = "nfs";
  EXPECT_EQ(messageOf([&] { engine_->validation().validate(recorded); }), kOtherShare);
}

TEST_F(ValidationTest, AnUnmountedShareFailsAndARemountedOnePassesAgain) {
  const auto recorded = world_.destination();
  // A local folder now stands where the share was mounted.
  world_.mountTable().unmount(world_.nasFolder());
  EXPECT_EQ(messageOf([&] { engine_->validation().validate(recorded); }), kNotAShare);
  world_.mountTable().mount(world_.nasFolder(), "cifs", test::DeclaredShare::kShareSource);
  EXPECT_NO_THROW(engine_->validation().validate(recorded));

  NASDestination gone = recorded;
  gone.path = (world_.nasFolder() / "removed").string();
  EXPECT_EQ(messageOf([&] { engine_->validation().validate(gone); }), kUnavailable);
}

TEST_F(ValidationTest, TheSeparationCheckComesBeforeTheMountCheck) {
  // Neither folder is declared a share, so the mount check refuses the one
  // outside Downloads; the one inside is refused for its place first.
  fs::create_directory(world_.root() / "not-mounted");
  const NASDestination elsewhere{(world_.root() / "not-mounted").string(), "/x", "//x/y", "smbfs"};
  EXPECT_EQ(messageOf([&] { engine_->validation().validate(elsewhere); }), kNotAShare);
  const NASDestination inside{world_.downloads().string(), "/x", "//x/y", "smbfs"};
  EXPECT_EQ(messageOf([&] { engine_->validation().validate(inside); }), kSeparate);
}

TEST_F(ValidationTest, DownloadsMustBeALocalFolder) {
  EXPECT_NO_THROW(engine_->validation().checkDownloads());

  world_.mountTable().mount(world_.downloads(), "cifs", "//server/downloads");
  EXPECT_EQ(messageOf([&] { engine_->validation().checkDownloads(); }),
            "Downloads must remain on this computer, rather than on a network mount.");
  world_.mountTable().unmount(world_.downloads());

  // A missing folder is told as missing, not as a network mount.
  fs::remove(world_.downloads());
  EXPECT_EQ(messageOf([&] { engine_->validation().checkDownloads(); }),
            "There is no Downloads folder at " + world_.downloads().string() +
                ". Create it, and finished downloads saved there will be moved.");

  // A link to a perfectly local folder is still no folder.
  fs::create_directory(world_.home() / "Real Downloads");
  fs::create_directory_symlink(world_.home() / "Real Downloads", world_.downloads());
  EXPECT_EQ(messageOf([&] { engine_->validation().checkDownloads(); }),
            "Downloads must be a normal local folder. Restore the old Downloads link with version "
            "2.0.1 before using automatic transfers.");
}

TEST_F(ValidationTest, SetDestinationStoresTheMeasuredFolder) {
  fs::create_directory(world_.nasFolder() / "Downloads");
  engine_->setDestination(world_.nasFolder() / "Downloads");

  const NASDestination expected{(world_.nasFolder() / "Downloads").string(),
                                world_.nasFolder().string(), test::DeclaredShare::kShareSource,
                                "smbfs"};
  EXPECT_EQ(engine_->store().destination(), expected);
  EXPECT_EQ(test::readFile(engine_->store().configurationPath()), encode(expected));
  EXPECT_EQ(test::permissions(engine_->store().configurationPath()), 0600u);
  EXPECT_EQ(world_.engineWithNoFolder()->store().destination(), expected);
}

TEST_F(ValidationTest, SetDestinationRefusesALocalFolderAndChangesNothing) {
  engine_->setDestination(world_.nasFolder());
  const std::string before = test::readFile(engine_->store().configurationPath());
  EXPECT_EQ(messageOf([&] { engine_->setDestination(world_.home()); }), kNotAShare);
  EXPECT_EQ(test::readFile(engine_->store().configurationPath()), before);
  EXPECT_EQ(engine_->store().destination(), world_.destination());
}

TEST_F(ValidationTest, SetDestinationWhileAnotherProcessHoldsTheLockChangesNothing) {
  fs::create_directory(world_.nasFolder() / "Downloads");
  engine_->setDestination(world_.nasFolder());
  const std::string before = test::readFile(engine_->store().configurationPath());

  const test::LockHolder holder(engine_->store().lockPath());
  EXPECT_EQ(messageOf([&] { engine_->setDestination(world_.nasFolder() / "Downloads"); }), kLocked);
  EXPECT_EQ(test::readFile(engine_->store().configurationPath()), before);
  EXPECT_EQ(engine_->store().destination(), world_.destination());
}

}  // namespace
}  // namespace larkferry
