// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace larkferry {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::ChildSetup;
using test::TempDir;
using test::writeFile;

FileKey keyOf(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  return {status.st_dev, status.st_ino};
}

// The folder and everything below it, as the in-use check is asked about an
// item of the downloads folder.
FileKeySet keysUnder(const fs::path& folder) {
  FileKeySet keys{keyOf(folder)};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    keys.insert(keyOf(entry.path()));
  }
  return keys;
}

// The same entries as the engine's in-use test names them: keys, and every
// entry but folders and links by path.
ItemKeys itemKeysUnder(const fs::path& folder) {
  ItemKeys item{keysUnder(folder), {}};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_symlink() && !entry.is_directory()) {
      item.mappable.push_back({entry.path(), keyOf(entry.path()), entry.is_regular_file()});
    }
  }
  return item;
}

// Both forms of the check, which must agree: the whole scan of the keys, and
// the item's, which may prove its files unmapped without reading the maps.
bool held(const fs::path& folder) {
  const bool scanned = anyProcessHolds(keysUnder(folder));
  EXPECT_EQ(anyProcessHoldsItem(itemKeysUnder(folder)), scanned) << folder;
  return scanned;
}

// Paths in the cases are relative to the test's temporary folder, which holds
//   item/sub/held.txt   (the item under test is "item")
//   other.txt
class OpenFilesTest : public ::testing::Test {
 protected:
  OpenFilesTest() {
    writeFile(item() / "sub" / "held.txt", "held");
    writeFile(temp_.path() / "other.txt", "other");
  }

  fs::path at(const fs::path& relative) const {
    return relative.empty() ? fs::path() : temp_.path() / relative;
  }
  fs::path item() const { return temp_.path() / "item"; }

  TempDir temp_;
};

struct HoldCase {
  const char* name;
  ChildSetup setup;  // relative to the temporary folder
  bool held;
};

void PrintTo(const HoldCase& holdCase, std::ostream* out) {
  *out << holdCase.name;
}

class HoldTest : public OpenFilesTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldTest, SeesWhatAChildHolds) {
  const ChildSetup& relative = GetParam().setup;
  ChildProcess child({.openFile = at(relative.openFile),
                      .workingFolder = at(relative.workingFolder),
                      .mappedFile = at(relative.mappedFile)});
  EXPECT_EQ(held(item()), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(
    Children, HoldTest,
    ::testing::Values(HoldCase{"OpenDescriptor", {.openFile = "item/sub/held.txt"}, true},
                      HoldCase{"WorkingFolderBelow", {.workingFolder = "item/sub"}, true},
                      HoldCase{"WorkingFolderIsTheItem", {.workingFolder = "item"}, true},
                      HoldCase{"MappedAfterClose", {.mappedFile = "item/sub/held.txt"}, true},
                      HoldCase{"OtherFileOpen", {.openFile = "other.txt"}, false},
                      HoldCase{"OtherFileMapped", {.mappedFile = "other.txt"}, false},
                      HoldCase{"WorkingFolderAbove", {.workingFolder = "."}, false}),
    [](const ::testing::TestParamInfo<HoldCase>& testCase) { return testCase.param.name; });

TEST_F(OpenFilesTest, FileNobodyHasOpenIsFree) {
  EXPECT_FALSE(anyProcessHolds({keyOf(item() / "sub" / "held.txt")}));
}

TEST_F(OpenFilesTest, ReleasedOnceTheChildHasExited) {
  const FileKeySet keys{keyOf(item() / "sub" / "held.txt")};
  ChildProcess child({.openFile = item() / "sub" / "held.txt"});
  ASSERT_TRUE(anyProcessHolds(keys));
  const pid_t pid = child.pid();
  child.stop();
  ASSERT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(anyProcessHolds(keys));
}

TEST_F(OpenFilesTest, TheCallingProcessCounts) {
  const fs::path held = item() / "sub" / "held.txt";
  // A scan first, so that the kernel threads it learns are known (each held
  // by a descriptor of this process) when the file is opened.
  ASSERT_FALSE(anyProcessHolds({keyOf(held)}));
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool result = anyProcessHolds({keyOf(held)});
  const FileKeySet found = keysHeldByProcesses(ItemKeys{{keyOf(held)}, {}, false});
  ::close(fd);
  EXPECT_TRUE(result);
  EXPECT_EQ(found, FileKeySet{keyOf(held)});
}

// What the calling process holds itself, in every way a descriptor or a
// mapping can hold a file: an O_PATH descriptor is not counted among the
// inode's open files, and must still be found among the descriptors.
TEST_F(OpenFilesTest, EveryWayOfHoldingAFileIsFoundByBothForms) {
  const fs::path file = item() / "sub" / "held.txt";
  const auto mapped = [&] {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    void* memory = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return std::function<void()>([memory] { ::munmap(memory, 4); });
  };
  const auto opened = [&](int flags) {
    return [&file, flags] {
      const int fd = ::open(file.c_str(), flags | O_CLOEXEC);
      return std::function<void()>([fd] { ::close(fd); });
    };
  };
  const std::vector<std::pair<const char*, std::function<std::function<void()>()>>> cases = {
      {"ReadOnly", opened(O_RDONLY)}, {"WriteOnly", opened(O_WRONLY)},
      {"ReadWrite", opened(O_RDWR)},  {"PathOnly", opened(O_PATH)},
      {"MappedAfterClose", mapped},
  };
  EXPECT_FALSE(held(item()));
  for (const auto& [name, hold] : cases) {
    SCOPED_TRACE(name);
    const std::function<void()> release = hold();
    EXPECT_TRUE(held(item()));
    EXPECT_TRUE(anyProcessHoldsItem(itemKeysUnder(item() / "sub")));
    release();
    EXPECT_FALSE(held(item()));
  }
}

// A special file is not probed (a FIFO could hold the probe's open); its
// folder is still examined, by the maps as before.
TEST_F(OpenFilesTest, AFolderWithASpecialFileIsStillExamined) {
  ASSERT_EQ(::mkfifo((item() / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(held(item()));
  ChildProcess child({.mappedFile = item() / "sub" / "held.txt"});
  EXPECT_TRUE(held(item()));
}

TEST_F(OpenFilesTest, NoKeysIsNeverHeld) {
  ChildProcess child({.workingFolder = item()});
  EXPECT_FALSE(anyProcessHolds({}));
}

// 10,000 entries: 99 folders of 100 files, plus a chain of folders ending in
// the one file a child may hold.
TEST_F(OpenFilesTest, FindsTheOneHeldFileInALargeFolder) {
  const fs::path wide = item() / "wide";
  for (int folder = 0; folder < 99; ++folder) {
    const fs::path dir = wide / ("folder-" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < 100; ++file) {
      std::ofstream(dir / ("file-" + std::to_string(file)));
    }
  }
  const fs::path deep = wide / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "deep.txt";
  writeFile(deep, "deep");
  const FileKeySet keys = keysUnder(wide);
  ASSERT_GE(keys.size(), 10'000u);

  EXPECT_FALSE(anyProcessHolds(keys));
  ChildProcess child({.openFile = deep});
  EXPECT_TRUE(anyProcessHolds(keys));
}

// A descriptor far down a long table: its listing takes more than one call.
TEST_F(OpenFilesTest, FindsADescriptorPastAThousandOthers) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit before = limit;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 3000) {
    GTEST_SKIP() << "needs room for 3,000 descriptors";
  }
  std::vector<int> others;
  for (int i = 0; i < 2500; ++i) {
    others.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(others.back(), 0);
  }
  const fs::path file = item() / "sub" / "held.txt";
  const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const bool result = held(item());
  const FileKeySet found = keysHeldByProcesses(itemKeysUnder(item()));
  ::close(fd);
  for (int other : others) {
    ::close(other);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(result);
  EXPECT_EQ(found, FileKeySet{keyOf(file)});
}

// One scan for several items at once names every key held and no other,
// whichever way each is held, and looks for mappings only where the probe
// could not prove a file unmapped.
TEST_F(OpenFilesTest, OneScanNamesEveryKeyHeldAcrossItems) {
  const fs::path opened = temp_.path() / "opened" / "a.txt";
  const fs::path pathOnly = temp_.path() / "path-only.txt";
  const fs::path mapped = temp_.path() / "mapped" / "deep" / "m.bin";
  const fs::path working = temp_.path() / "working" / "sub";
  const fs::path free = temp_.path() / "free" / "f.txt";
  for (const fs::path& file : {opened, pathOnly, mapped, free, working / "w.txt"}) {
    writeFile(file, "bytes");
  }
  ItemKeys all;
  for (const char* name : {"opened", "path-only.txt", "mapped", "working", "free", "item"}) {
    const fs::path entry = temp_.path() / name;
    if (fs::is_directory(entry)) {
      ItemKeys one = itemKeysUnder(entry);
      all.keys.merge(one.keys);
      all.mappable.insert(all.mappable.end(), one.mappable.begin(), one.mappable.end());
    } else {
      all.keys.insert(keyOf(entry));
      all.mappable.push_back({entry, keyOf(entry), true});
    }
  }
  EXPECT_EQ(keysHeldByProcesses(all), FileKeySet{});

  ChildProcess openedBy({.openFile = opened});
  ChildProcess mappedBy({.mappedFile = mapped});
  ChildProcess workingIn({.workingFolder = working});
  const int fd = ::open(pathOnly.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const FileKeySet found = keysHeldByProcesses(all);
  ::close(fd);
  EXPECT_EQ(found, (FileKeySet{keyOf(opened), keyOf(mapped), keyOf(working), keyOf(pathOnly)}));
}

// A process table laid out by hand, with two holders: the scan goes on past
// the first and names both keys.
TEST_F(OpenFilesTest, OneScanGoesOnPastTheFirstHolder) {
  const fs::path proc = temp_.path() / "proc";
  const fs::path held = item() / "sub" / "held.txt";
  for (const char* pid : {"10", "20", "30"}) {
    fs::create_directories(proc / pid / "fd");
    fs::create_symlink("/bin/sh", proc / pid / "exe");
  }
  fs::create_symlink(held, proc / "10" / "fd" / "3");
  fs::create_symlink(temp_.path() / "other.txt", proc / "20" / "fd" / "4");
  fs::create_symlink(item() / "sub", proc / "30" / "cwd");
  const FileKeySet found = keysHeldByProcesses(itemKeysUnder(item()), proc);
  EXPECT_EQ(found, (FileKeySet{keyOf(held), keyOf(item() / "sub")}));
}

// A process that keeps opening a file breaks the probe's lease whenever it
// opens the file while the lease is held, which sends SIGIO to the probing
// thread. The probes leave no such signal behind (one would end this process
// once unblocked) and give back the thread's mask as it was.
TEST_F(OpenFilesTest, LeaseBreaksDuringTheProbesAreTakenInByThem) {
  const fs::path file = item() / "sub" / "held.txt";
  const pid_t parent = ::getpid();
  const pid_t opener = ::fork();
  ASSERT_GE(opener, 0);
  if (opener == 0) {
    // Ends with the test, should a signal left pending end it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      ::_exit(1);
    }
    for (;;) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  const fs::path emptyTable = temp_.path() / "no-processes";
  fs::create_directory(emptyTable);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  const ItemKeys items = itemKeysUnder(item());
  for (int probe = 0; probe < 3000; ++probe) {
    keysHeldByProcesses(items, emptyTable);
  }
  ::kill(opener, SIGKILL);
  ::waitpid(opener, nullptr, 0);

  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGIO), 0);
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(::sigismember(&after, SIGIO), ::sigismember(&before, SIGIO));
}

// The flags of /proc/PID/stat, which tell a kernel thread: the name may hold
// spaces and parentheses; a line cut short or not in the format tells none.
TEST(StatShowsKernelThread, ReadsTheFlagsPastTheName) {
  struct Case {
    const char* stat;
    bool kernelThread;
  };
  const std::vector<Case> cases = {
      {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 2\n", true},
      {"312 (kworker/3:1-events) I 2 0 0 0 -1 69238880 0 0\n", true},
      {"4242 (bash) S 4200 4242 4242 34816 4242 4194304 1201 0\n", false},
      {"77 (a) S 2 0 0 0 -1 2129984) R 1 1 1 0 -1 4194304 0\n", false},
      {"78 (x) (y) S 2 0 0 0 -1 2097152\n", true},
      {"79 ( ) S 2 0 0 0 -1 2097152", true},
      {"80 (short) S 2 0 0", false},
      {"81 (nonsense) S 2 0 0 0 -1 0x200000 0\n", false},
      {"82 (negative) S 2 0 0 0 -1 -2097152 0\n", false},
      {"no name at all 2129984", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statShowsKernelThread(c.stat), c.kernelThread) << c.stat;
  }
}

// Scans on several threads at once, over the kernel threads they learn and
// the helpers they share, each find what a child holds and nothing else.
TEST_F(OpenFilesTest, ScansAtOnceFromSeveralThreadsAgree) {
  const fs::path held = item() / "sub" / "held.txt";
  ChildProcess child({.openFile = held});
  const ItemKeys items = itemKeysUnder(item());
  const FileKeySet other{keyOf(temp_.path() / "other.txt")};
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t thread = 0; thread < wrong.size(); ++thread) {
    threads.emplace_back([&, thread] {
      for (int scan = 0; scan < 10; ++scan) {
        if (keysHeldByProcesses(items) != FileKeySet{keyOf(held)} || anyProcessHolds(other)) {
          ++wrong[thread];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

struct BadRootCase {
  const char* name;
  const char* relativeRoot;
  int error;
};

void PrintTo(const BadRootCase& badRoot, std::ostream* out) {
  *out << badRoot.name;
}

class BadRootTest : public OpenFilesTest, public ::testing::WithParamInterface<BadRootCase> {};

TEST_P(BadRootTest, ThrowsWhenTheProcessTableCannotBeListed) {
  const FileKeySet keys{keyOf(item())};
  try {
    anyProcessHolds(keys, temp_.path() / GetParam().relativeRoot);
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), GetParam().error) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Roots, BadRootTest,
                         ::testing::Values(BadRootCase{"Missing", "no-such-proc", ENOENT},
                                           BadRootCase{"AFile", "other.txt", ENOTDIR}),
                         [](const ::testing::TestParamInfo<BadRootCase>& testCase) {
                           return testCase.param.name;
                         });

// A process table laid out like /proc, where every entry that cannot be read
// must be passed over and only the holder (when there is one) found.
class FakeProcTest : public OpenFilesTest {
 protected:
  FakeProcTest() {
    fs::create_directories(proc());
    // An entry that is not a folder.
    writeFile(proc() / "100", "not a process");
    // Entries that are all broken: "fd" a plain file, links that lead nowhere,
    // maps that is not in the kernel's format.
    writeFile(proc() / "101" / "fd", "");
    fs::create_symlink("/no/such/folder", proc() / "101" / "cwd");
    fs::create_symlink(proc() / "101" / "root", proc() / "101" / "root");
    writeFile(proc() / "101" / "maps", garbageMaps());
    // Descriptors that cannot be followed.
    fs::create_directories(proc() / "102" / "fd");
    fs::create_symlink("/no/such/file", proc() / "102" / "fd" / "3");
    writeFile(proc() / "102" / "fd" / "4", "");
    // A process with no entries at all.
    fs::create_directories(proc() / "103");
    // Names that are not process ids are not processes, whatever they hold.
    fs::create_directories(proc() / "self");
    fs::create_symlink(item(), proc() / "self" / "cwd");
    fs::create_directories(proc() / "12a");
    fs::create_symlink(item(), proc() / "12a" / "cwd");
  }

  std::string garbageMaps() const {
    const FileKey held = keyOf(item() / "sub" / "held.txt");
    const std::string inode = std::to_string(held.inode);
    return "\n"
           "   \n"
           "nonsense\n"
           "7f00-7f01 r--p 00000000\n"
           "7f00-7f01 r--p 00000000 zz:01 " +
           inode +
           " /x\n"
           "7f00-7f01 r--p 00000000 08:01 -5 /x\n"
           "7f00-7f01 r--p 00000000 08:01 99999999999999999999999 /x\n"
           "7f00-7f01 r--p 00000000 123456789:01 " +
           inode +
           " /x\n"
           "7f00 r--p 00000000 08:01 " +
           inode + " /x\n" + std::string(10'000, '\x01') + "\n7f00-7f01 r--p 0 08:01";
  }

  // A maps line for `key` as the kernel prints it.
  static std::string mapsLine(std::uint64_t device, std::uint64_t inode, const fs::path& path) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "7f0000000000-7f0000001000 r--p 00000000 %02x:%02x %llu   %s\n", ::major(device),
                  ::minor(device), static_cast<unsigned long long>(inode), path.c_str());
    return line;
  }

  fs::path proc() const { return temp_.path() / "proc"; }
  fs::path holder() const { return proc() / "200"; }
};

TEST_F(FakeProcTest, SkipsUnreadableEntries) {
  EXPECT_FALSE(anyProcessHolds(keysUnder(item()), proc()));
}

TEST_F(FakeProcTest, FindsTheHolderPastBrokenEntries) {
  const fs::path held = item() / "sub" / "held.txt";
  const FileKey key = keyOf(held);
  struct Case {
    const char* name;
    std::function<void()> lay;
    bool held;
  };
  const std::vector<Case> cases = {
      {"Descriptor",
       [&] {
         fs::create_directories(holder() / "fd");
         fs::create_symlink(held, holder() / "fd" / "7");
       },
       true},
      {"WorkingFolder", [&] { fs::create_symlink(item() / "sub", holder() / "cwd"); }, true},
      {"RootFolder", [&] { fs::create_symlink(item(), holder() / "root"); }, true},
      {"Mapping", [&] { writeFile(holder() / "maps", mapsLine(key.device, key.inode, held)); },
       true},
      {"MappingFarDown",
       [&] {
         std::string maps;
         for (int line = 0; line < 5000; ++line) {
           maps += mapsLine(0, 0, "");
         }
         writeFile(holder() / "maps", maps + mapsLine(key.device, key.inode, held));
       },
       true},
      // The device of a mapping may be that of the file system underneath:
      // the mapped file itself decides.
      {"MappingOnAnotherDevice",
       [&] { writeFile(holder() / "maps", mapsLine(makedev(0xfe, 0x99), key.inode, held)); }, true},
      {"OtherFileWithTheSameInodeNumber",
       [&] {
         writeFile(holder() / "maps",
                   mapsLine(makedev(0xfe, 0x99), key.inode, temp_.path() / "other.txt"));
       },
       false},
      {"AnonymousMapping", [&] { writeFile(holder() / "maps", mapsLine(key.device, 0, "[heap]")); },
       false},
      // A kernel thread (or a zombie) runs no program and holds nothing; a
      // fake one that claims a folder is passed over.
      {"NoProgram",
       [&] {
         fs::remove(holder() / "exe");
         fs::create_symlink(item() / "sub", holder() / "cwd");
       },
       false},
      {"OtherFile",
       [&] {
         fs::create_directories(holder() / "fd");
         fs::create_symlink(temp_.path() / "other.txt", holder() / "fd" / "7");
         fs::create_symlink(temp_.path(), holder() / "cwd");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(holder());
    fs::create_directories(holder());
    fs::create_symlink("/bin/sh", holder() / "exe");  // a program, as every process has
    c.lay();
    EXPECT_EQ(anyProcessHolds(keysUnder(item()), proc()), c.held);
  }
}

// Another user's processes cannot be examined: the check passes over them
// and still sees its own process.
TEST_F(OpenFilesTest, SkipsProcessesItMayNotExamine) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to become another user";
  }
  const fs::path byRoot = item() / "sub" / "held.txt";
  const fs::path bySelf = temp_.path() / "other.txt";
  ChildProcess rootChild({.openFile = byRoot});
  const FileKeySet rootKeys{keyOf(byRoot)};
  const FileKeySet selfKeys{keyOf(bySelf)};

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 1: held by root seen, 2: own file not seen, 3: an exception.
    int status = 0;
    try {
      const int fd = ::open(bySelf.c_str(), O_RDONLY);
      if (fd < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(4);
      }
      if (anyProcessHolds(rootKeys)) {
        status = 1;
      } else if (!anyProcessHolds(selfKeys)) {
        status = 2;
      }
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace larkferry
