// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/task_pool.h"

namespace larkferry {

namespace {

using UniqueFd = FileDescriptor;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Leaves errno as the failing call set it, for the caller's report.
UniqueDir openDirectory(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return UniqueDir(dir);
}

bool isProcessId(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// The object `name` (relative to `dirFd`) leads to. AT_STATX_DONT_SYNC makes
// FUSE and NFS answer from the inode they already have: device and inode
// number never change, and a process holding a file on a frozen share must not
// stall the check for a minute.
std::optional<FileKey> keyOf(int dirFd, const char* name) {
  struct statx status;
  if (::statx(dirFd, name, AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
    return std::nullopt;
  }
  return FileKey{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
}

// What a scan looks for. `keys` is every entry asked about; `mappedKeys` the
// ones a memory mapping may still hold (none: the maps are not read), and
// `folders` whether any key is a folder, which only a working or root folder
// (or a descriptor) can hold. `held`, when given, receives every key found
// held, and the scan goes on to the end of the table; without it, the scan
// stops at the first holder.
struct Search {
  const FileKeySet& keys;
  const FileKeySet& mappedKeys;
  bool folders = true;
};

// One thread's look at processes of the table open at `rootFd`, each named
// by its process id. Every path is taken relative to the table ("1234/fd/5"),
// so a process costs no descriptor of its own: a process that ends and
// whose id is taken again meanwhile is looked at as whichever process holds
// the id at each call, as a scan that came a moment later would.
class Scanner {
 public:
  Scanner(int rootFd, const Search& search, FileKeySet* held)
      : rootFd_(rootFd), search_(search), held_(held) {
    for (const FileKey& key : search.mappedKeys) {
      if (std::find(mappedDevices_.begin(), mappedDevices_.end(), key.device) ==
          mappedDevices_.end()) {
        mappedDevices_.push_back(key.device);
      }
    }
  }

  // The processes found running no program so far (kernel threads, zombies).
  const std::vector<std::string_view>& programless() const { return programless_; }

  // Descriptors of the processes looked at from now on that are not asked
  // about (in order): the pidfds this process holds for the scan's own use,
  // which lead to no file.
  void passOver(std::vector<int> descriptors) { passedOver_ = std::move(descriptors); }

  // Whether the process `pid` holds one of the keys. Collecting, it records
  // every key it holds and answers false, so that the scan goes on.
  bool holds(std::string_view pid) {
    pid_ = pid;
    descriptors_ = 0;
    if (descriptorsHold()) {
      return true;
    }
    // A program has descriptors, so only a process without any is asked
    // what it runs.
    if (descriptors_ == 0 && holdsNothing()) {
      return false;
    }
    return (search_.folders && (linkHolds("cwd") || linkHolds("root"))) ||
           (!search_.mappedKeys.empty() && mappingsHold());
  }

 private:
  // "PID/`name`", for the calls relative to the table.
  const char* at(std::string_view name) {
    path_.assign(pid_);
    path_ += '/';
    path_ += name;
    return path_.c_str();
  }

  // Records `key` when it is one of the keys; true when the scan may stop.
  bool found(const std::optional<FileKey>& key) {
    if (!key || !search_.keys.contains(*key)) {
      return false;
    }
    if (held_ == nullptr) {
      return true;
    }
    held_->insert(*key);
    return false;
  }

  bool linkHolds(const char* name) { return found(keyOf(rootFd_, at(name))); }

  // A kernel thread or a zombie: no program, hence no descriptors, no memory
  // and nothing else of its own (a kernel thread's folders are the root's).
  // Most entries of the process table are kernel threads; those not known
  // yet (KernelThreads) cost one call more, not the full look.
  bool holdsNothing() {
    struct statx status;
    if (::statx(rootFd_, at("exe"), AT_STATX_DONT_SYNC, 0, &status) == 0 || errno != ENOENT) {
      return false;
    }
    programless_.push_back(pid_);
    return true;
  }

  // The descriptor table is listed with getdents64 into a buffer kept for
  // the next process: a DIR stream would cost two more calls and an
  // allocation for every process. The kernel fills the buffer until the
  // table ends or the next entry does not fit, so a listing that leaves room
  // for the longest entry is whole, and the call that would return nothing
  // more is left out.
  bool descriptorsHold() {
    const UniqueFd dir(::openat(rootFd_, at("fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
      return false;
    }
    constexpr std::size_t kLongestEntry = offsetof(dirent64, d_name) + 256 + 8;
    for (;;) {
      const ssize_t count = ::getdents64(dir.get(), entries_.data(), entries_.size());
      if (count <= 0) {
        return false;
      }
      for (ssize_t offset = 0; offset < count;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries_.data() + offset);
        offset += entry->d_reclen;
        if (entry->d_name[0] == '.') {
          continue;
        }
        ++descriptors_;
        if (!passedOver_.empty() && passedOverDescriptor(entry->d_name)) {
          continue;
        }
        if (found(keyOf(dir.get(), entry->d_name))) {
          return true;
        }
      }
      if (entries_.size() - static_cast<std::size_t>(count) >= kLongestEntry) {
        return false;
      }
    }
  }

  bool passedOverDescriptor(std::string_view name) const {
    int descriptor = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), descriptor);
    return error == std::errc() && end == name.data() + name.size() &&
           std::binary_search(passedOver_.begin(), passedOver_.end(), descriptor);
  }

  bool mappingsHold() {
    UniqueFd maps(::openat(rootFd_, at("maps"), O_RDONLY | O_CLOEXEC));
    if (!maps.valid() || !readAll(maps.get())) {
      return false;
    }
    std::string_view text(buffer_.data(), length_);
    FileKey previous;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

      const std::optional<Mapping> mapping = parseMapping(line);
      // A library shows up as several consecutive mappings of one file.
      if (!mapping || mapping->key.inode == 0 || mapping->key == previous) {
        continue;
      }
      previous = mapping->key;
      const std::optional<FileKey> mapped = search_.mappedKeys.contains(mapping->key)
                                                ? std::optional<FileKey>(mapping->key)
                                                : mappedObject(*mapping);
      if (mapped && search_.mappedKeys.contains(*mapped) && found(mapped)) {
        return true;
      }
    }
    return false;
  }

  // Reads the whole of `fd` into buffer_; /proc gives no size in advance.
  bool readAll(int fd) {
    length_ = 0;
    for (;;) {
      if (buffer_.size() - length_ < 4096) {
        buffer_.resize(std::max<std::size_t>(buffer_.size() * 2, 64 * 1024));
      }
      const ssize_t count = ::read(fd, buffer_.data() + length_, buffer_.size() - length_);
      if (count == 0) {
        return true;
      }
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      length_ += static_cast<std::size_t>(count);
    }
  }

  struct Mapping {
    std::string_view range;  // "start-end", the entry's name under map_files
    FileKey key;
    std::string_view path;
  };

  // One line of maps: "start-end perms offset major:minor inode   path", the
  // device numbers in hexadecimal. Anything else yields nothing.
  static std::optional<Mapping> parseMapping(std::string_view line) {
    auto field = [&line]() {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) {
        line = {};
        return std::string_view();
      }
      line.remove_prefix(start);
      const std::size_t end = std::min(line.find(' '), line.size());
      const std::string_view value = line.substr(0, end);
      line.remove_prefix(end);
      return value;
    };
    auto number = [](std::string_view text, int base, std::uint64_t& value) {
      const auto [end, error] =
          std::from_chars(text.data(), text.data() + text.size(), value, base);
      return error == std::errc() && end == text.data() + text.size() && !text.empty();
    };

    Mapping mapping;
    mapping.range = field();
    field();  // permissions
    field();  // offset
    const std::string_view device = field();
    const std::string_view inode = field();
    const std::size_t colon = device.find(':');
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    if (mapping.range.find('-') == std::string_view::npos || colon == std::string_view::npos ||
        !number(device.substr(0, colon), 16, major) ||
        !number(device.substr(colon + 1), 16, minor) || !number(inode, 10, mapping.key.inode) ||
        major > 0xFFFFFFFF || minor > 0xFFFFFFFF) {
      return std::nullopt;
    }
    mapping.key.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    const std::size_t pathStart = line.find_first_not_of(' ');
    mapping.path =
        pathStart == std::string_view::npos ? std::string_view() : line.substr(pathStart);
    return mapping;
  }

  // On btrfs subvolumes and overlayfs maps reports the device of the file
  // system underneath, not the one stat reports for the same file. When the
  // inode number is one of ours on another device, the mapped object is
  // examined itself: first through map_files, which leads to exactly the mapped
  // object, then by the path printed in maps.
  std::optional<FileKey> mappedObject(const Mapping& mapping) {
    bool candidate = false;
    for (std::uint64_t device : mappedDevices_) {
      candidate = candidate || search_.mappedKeys.contains(FileKey{device, mapping.key.inode});
    }
    if (!candidate) {
      return std::nullopt;
    }
    if (std::optional<FileKey> key =
            keyOf(rootFd_, at("map_files/" + std::string(mapping.range)))) {
      return key;
    }
    if (!mapping.path.starts_with('/')) {
      return std::nullopt;
    }
    return keyOf(AT_FDCWD, std::string(mapping.path).c_str());
  }

  const int rootFd_;
  const Search& search_;
  FileKeySet* const held_;
  std::vector<std::uint64_t> mappedDevices_;
  std::vector<std::string_view> programless_;
  std::vector<int> passedOver_;
  std::string_view pid_;
  std::size_t descriptors_ = 0;  // the current process's, listed so far
  std::string path_;
  alignas(dirent64) std::array<char, 16 * 1024> entries_;
  std::vector<char> buffer_;
  std::size_t length_ = 0;
};

// Processes one helper examines at the least, kernel threads known not
// counted (see KernelThreads): each one left is a program with descriptors
// to look at. On a table of 300 entries (176 kernel threads known, 1,290
// descriptors among the rest) a scan took 4.2 ms with a helper for every 48
// processes, 1.8-2.1 ms with one for every 8 or 16, 3.0 ms for every 32.
constexpr std::size_t kProcessesPerHelper = 16;
constexpr std::size_t kMostHelpers = 8;
// Processes a thread takes at a time from the list.
constexpr std::size_t kProcessesPerTurn = 8;

// The processors this thread may run on.
std::size_t processorsAvailable() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The helper threads every scan of the process shares, started by the first
// scans that need them and kept: a pool of its own for each scan would start
// its threads again every time, some 40 µs each. Scans on several threads at
// once post to it in turn. A child made by fork() has none of its parent's
// threads, and the parent's pool may have been in use at the fork: the child
// gets a pool of its own and never touches the copy.
struct ScanHelpers {
  ScanHelpers(pid_t process, ScanHelpers* parents) : owner(process), parent(parents) {}

  const pid_t owner;
  ScanHelpers* const parent;  // a parent's, kept reachable
  std::mutex posting;
  TaskPool pool{kMostHelpers - 1};
};

// Kept for the life of the process: its threads wait for work until it ends.
std::atomic<ScanHelpers*> sharedHelpers = nullptr;

ScanHelpers& scanHelpers() {
  const pid_t self = ::getpid();
  ScanHelpers* helpers = sharedHelpers.load(std::memory_order_acquire);
  while (helpers == nullptr || helpers->owner != self) {
    auto made = std::make_unique<ScanHelpers>(self, helpers);
    if (sharedHelpers.compare_exchange_strong(helpers, made.get(), std::memory_order_acq_rel)) {
      return *made.release();
    }
  }
  return *helpers;
}

// The process id `name` stands for.
std::optional<pid_t> processId(std::string_view name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// Kernel threads known at the most: each is held by a descriptor, and a
// machine of many processors runs several for each. At most a quarter of the
// descriptors the process may open, and no more than 1,024; those past it are
// told from programs as any process is.
std::size_t mostKernelThreadsKnown() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 0;
  }
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur / 4, 1024));
}

// The kernel threads of the machine, each held by a pidfd, so that a scan
// passes over them without a call each: most entries of a process table are
// kernel threads, and each cost a look at its program, some 2.5 µs, in every
// scan. A task marked a kernel thread (PF_KTHREAD) stays one for its whole
// life since Linux 6.1 (the kernel refuses such a task an exec; a helper
// program the kernel starts is not marked), and its pidfd turns readable when
// it ends: a pid whose pidfd is not readable when a scan begins is the same
// kernel thread's, so no process present throughout the scan has that pid.
// Only /proc of this process's own pid namespace is known so; any other
// table is examined process by process.
class KernelThreads {
 public:
  // The pids of the kernel threads known, in order, each proven still running
  // (the ended ones are forgotten).
  std::vector<pid_t> running() {
    const std::lock_guard lock(mutex_);
    std::vector<pollfd> polled;
    polled.reserve(known_.size());
    for (const auto& [pid, pidfd] : known_) {
      polled.push_back({pidfd.get(), POLLIN, 0});
    }
    if (!polled.empty() && ::poll(polled.data(), polled.size(), 0) < 0) {
      known_.clear();  // nothing proven now: the scan looks at each
      return {};
    }
    std::vector<pid_t> pids;
    pids.reserve(known_.size());
    auto entry = known_.begin();
    for (const pollfd& answer : polled) {
      if (answer.revents == 0) {
        pids.push_back(entry->first);
        ++entry;
      } else {
        entry = known_.erase(entry);
      }
    }
    return pids;
  }

  // Adds the kernel threads among `programless` (processes of the table at
  // `rootFd` found running no program): each is held by a pidfd first, then
  // proven a kernel thread by its flags, then proven still running, so that
  // the flags read were its own and not those of a later task given its pid.
  void learn(int rootFd, const std::vector<std::string_view>& programless) {
    if (programless.empty() || !ownTable(rootFd)) {
      return;
    }
    const std::size_t most = mostKernelThreadsKnown();
    const std::lock_guard lock(mutex_);
    for (std::string_view name : programless) {
      const std::optional<pid_t> pid = processId(name);
      if (!pid || known_.size() >= most || known_.contains(*pid)) {
        continue;
      }
      FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
      if (!pidfd.valid() || !markedKernelThread(rootFd, name)) {
        continue;
      }
      pollfd ended{pidfd.get(), POLLIN, 0};
      if (::poll(&ended, 1, 0) == 0) {
        known_.emplace(*pid, std::move(pidfd));
      }
    }
  }

  // `look(pidfds)` with the descriptors held for the kernel threads known
  // (in order), none of them closed until it returns: this process's own
  // descriptors are looked at so, the pidfds passed over without a call
  // each, and no descriptor number among them can meanwhile name a file.
  template <typename Look>
  bool withPidfdsHeld(const Look& look) {
    const std::lock_guard lock(mutex_);
    std::vector<int> pidfds;
    pidfds.reserve(known_.size());
    for (const auto& [pid, pidfd] : known_) {
      pidfds.push_back(pidfd.get());
    }
    std::sort(pidfds.begin(), pidfds.end());
    return look(std::move(pidfds));
  }

 private:
  // Whether the table at `rootFd` numbers processes as this one does.
  static bool ownTable(int rootFd) {
    std::array<char, 32> self{};
    const ssize_t length = ::readlinkat(rootFd, "self", self.data(), self.size());
    return length > 0 &&
           processId(std::string_view(self.data(), static_cast<std::size_t>(length))) == ::getpid();
  }

  static bool markedKernelThread(int rootFd, std::string_view name) {
    const std::string path = std::string(name) + "/stat";
    const FileDescriptor stat(::openat(rootFd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat.valid()) {
      return false;
    }
    std::array<char, 1024> text;
    const ssize_t length = ::read(stat.get(), text.data(), text.size());
    return length > 0 &&
           statShowsKernelThread(std::string_view(text.data(), static_cast<std::size_t>(length)));
  }

  std::mutex mutex_;
  std::map<pid_t, FileDescriptor> known_;  // by pid, guarded by mutex_
};

// Whether this kernel keeps a task marked a kernel thread one for good.
bool kernelThreadsStay() {
  static const bool stay = [] {
    utsname system{};
    if (::uname(&system) != 0) {
      return false;
    }
    unsigned major = 0;
    unsigned minor = 0;
    return std::sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 1));
  }();
  return stay;
}

// The process's kernel threads known, none on a kernel that does not keep
// them so. A child made by fork() starts knowing none, as it does its helpers.
struct KernelThreadsOf {
  KernelThreadsOf(pid_t process, KernelThreadsOf* parents) : owner(process), parent(parents) {}

  const pid_t owner;
  KernelThreadsOf* const parent;  // a parent's, kept reachable
  KernelThreads threads;
};

std::atomic<KernelThreadsOf*> sharedKernelThreads = nullptr;

KernelThreads* knownKernelThreads() {
  if (!kernelThreadsStay()) {
    return nullptr;
  }
  const pid_t self = ::getpid();
  KernelThreadsOf* known = sharedKernelThreads.load(std::memory_order_acquire);
  while (known == nullptr || known->owner != self) {
    auto made = std::make_unique<KernelThreadsOf>(self, known);
    if (sharedKernelThreads.compare_exchange_strong(known, made.get(), std::memory_order_acq_rel)) {
      return &made.release()->threads;
    }
  }
  return &known->threads;
}

// The entries of `procRoot` named by a process id.
std::vector<std::string> processNames(DIR* root, const std::filesystem::path& procRoot) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(root);
    if (entry == nullptr) {
      if (errno != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "Cannot list the process table " + procRoot.string());
      }
      return names;
    }
    if (isProcessId(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
}

// Whether one of the processes `names` (entries of `rootFd`) holds one of
// the keys; collecting (`held` given), every key found held is added to
// `held` and the answer is whether there was any. The calling thread and,
// for a large table, a few helpers take the processes a few at a time, each
// with a scanner of its own, until the list ends or, not collecting, one of
// them finds a holder.
bool scanProcesses(int rootFd, const std::vector<std::string>& names, const Search& search,
                   FileKeySet* held, std::vector<std::string_view>* programless) {
  std::atomic<bool> found = false;
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  const auto scanInTurn = [&] {
    FileKeySet ownHeld;
    Scanner scanner(rootFd, search, held == nullptr ? nullptr : &ownHeld);
    while (!found.load(std::memory_order_relaxed)) {
      const std::size_t first = next.fetch_add(kProcessesPerTurn, std::memory_order_relaxed);
      if (first >= names.size()) {
        break;
      }
      const std::size_t last = std::min(names.size(), first + kProcessesPerTurn);
      for (std::size_t i = first; i < last; ++i) {
        if (scanner.holds(names[i])) {
          found.store(true, std::memory_order_relaxed);
          break;
        }
      }
    }
    const std::lock_guard lock(mutex);
    if (held != nullptr) {
      held->merge(ownHeld);
    }
    if (programless != nullptr) {
      programless->insert(programless->end(), scanner.programless().begin(),
                          scanner.programless().end());
    }
  };
  const std::size_t helpers =
      std::min({kMostHelpers, processorsAvailable(), names.size() / kProcessesPerHelper});
  if (helpers <= 1) {
    scanInTurn();
  } else {
    ScanHelpers& shared = scanHelpers();
    TaskBatch batch;
    {
      const std::lock_guard posting(shared.posting);
      for (std::size_t helper = 1; helper < helpers; ++helper) {
        batch.post(shared.pool, scanInTurn);
      }
    }
    scanInTurn();
    batch.finish();
  }
  return held == nullptr ? found.load() : !held->empty();
}

bool scanProcessTable(const Search& search, const std::filesystem::path& procRoot,
                      FileKeySet* held) {
  UniqueDir root = openDirectory(AT_FDCWD, procRoot.c_str());
  if (root == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot open the process table " + procRoot.string());
  }
  if (search.keys.empty()) {
    return false;
  }
  std::vector<std::string> names = processNames(root.get(), procRoot);
  KernelThreads* const kernelThreads = procRoot == "/proc" ? knownKernelThreads() : nullptr;
  if (kernelThreads == nullptr) {
    return scanProcesses(::dirfd(root.get()), names, search, held, nullptr);
  }
  const std::vector<pid_t> running = kernelThreads->running();
  const std::string self = std::to_string(::getpid());
  bool selfListed = false;
  std::erase_if(names, [&](const std::string& name) {
    if (name == self) {
      selfListed = true;
      return true;
    }
    const std::optional<pid_t> pid = processId(name);
    return pid && std::binary_search(running.begin(), running.end(), *pid);
  });
  // This process is looked at apart from the others: it holds a pidfd for
  // every kernel thread known, which would otherwise cost a call each in
  // every scan, and no file can be held through one.
  if (selfListed) {
    FileKeySet ownHeld;
    Scanner scanner(::dirfd(root.get()), search, held == nullptr ? nullptr : &ownHeld);
    const bool holds = kernelThreads->withPidfdsHeld([&](std::vector<int> pidfds) {
      scanner.passOver(std::move(pidfds));
      return scanner.holds(self);
    });
    if (held == nullptr && holds) {
      return true;
    }
    if (held != nullptr) {
      held->merge(ownHeld);
    }
  }
  std::vector<std::string_view> programless;
  const bool found = scanProcesses(::dirfd(root.get()), names, search, held, &programless);
  kernelThreads->learn(::dirfd(root.get()), programless);
  return held == nullptr ? found : !held->empty();
}

// Files probed at the most before the maps are read instead: a probe costs
// some 10 µs, a reading of every map a few milliseconds on a desktop.
constexpr std::size_t kMostProbes = 512;

// File systems on which a mapping refers to the very file that was opened
// and mapped, so that the open files the kernel counts for the inode include
// every mapping of it. A stacking file system (overlayfs, eCryptfs) maps the
// file of the file system beneath instead, and a network one is not asked.
bool mappingsCounted(const struct statfs& system) {
  switch (static_cast<unsigned long>(system.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// True when the kernel proves that no open file of the system but this
// probe's own refers to `entry`: no descriptor other than an O_PATH one, and
// no mapping. A write lease is granted only to the one open file of an inode
// (the kernel counts each inode's files open for reading and for writing; a
// running program's file counts as one open for writing) and is given up at
// once. `owner` is the thread that receives a break of the lease (see
// LeaseBreaksAbsorbed). False whenever the probe cannot tell: not a regular
// file, another object at the path now, another owner's file, leases
// disabled, a file system not in the list above, or an open file found.
bool provenUnopened(const MappableEntry& entry, pid_t owner) {
  if (!entry.regularFile) {
    return false;
  }
  // O_NONBLOCK: an open that would break another holder's lease fails at
  // once instead of waiting for it. O_NOATIME: the probe reads nothing.
  const FileDescriptor file(::open(
      entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC));
  struct stat status;
  struct statfs system;
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      FileKey{status.st_dev, status.st_ino} != entry.key || ::fstatfs(file.get(), &system) != 0 ||
      !mappingsCounted(system)) {
    return false;
  }
  const f_owner_ex thread{F_OWNER_TID, owner};
  if (::fcntl(file.get(), F_SETOWN_EX, &thread) != 0 ||
      ::fcntl(file.get(), F_SETLEASE, F_WRLCK) != 0) {
    return false;
  }
  ::fcntl(file.get(), F_SETLEASE, F_UNLCK);  // and the close ends it in any case
  return true;
}

// Another process opening a file while a probe holds its lease breaks the
// lease, which sends SIGIO, a signal that ends a process by default, to the
// lease's owner; the opener waits until the lease is given up, microseconds
// later. The calling thread owns the leases it takes (F_OWNER_TID), so the
// signal is sent to it alone, and for as long as this lives it keeps SIGIO
// blocked: a break leaves the signal pending on the thread, where it is taken
// before the thread's own mask comes back. The kernel sends a lease's breaks
// while the lease is in place, so once the last lease is given up no more can
// come. A SIGIO already pending when the probes began is the caller's and is
// left as it was; this process uses SIGIO for nothing else.
class LeaseBreaksAbsorbed {
 public:
  LeaseBreaksAbsorbed() {
    sigset_t io;
    ::sigemptyset(&io);
    ::sigaddset(&io, SIGIO);
    ::pthread_sigmask(SIG_BLOCK, &io, &previous_);
    sigset_t pending;
    ::sigpending(&pending);
    pendingBefore_ = ::sigismember(&pending, SIGIO) == 1;
  }
  ~LeaseBreaksAbsorbed() {
    if (!pendingBefore_) {
      sigset_t io;
      ::sigemptyset(&io);
      ::sigaddset(&io, SIGIO);
      const timespec now{};
      while (::sigtimedwait(&io, nullptr, &now) == SIGIO || errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  LeaseBreaksAbsorbed(const LeaseBreaksAbsorbed&) = delete;
  LeaseBreaksAbsorbed& operator=(const LeaseBreaksAbsorbed&) = delete;

 private:
  sigset_t previous_;
  bool pendingBefore_ = false;
};

// The keys of `entries` that a mapping may still hold: every one but those
// proven unopened (see provenUnopened), all of them when there are more than
// kMostProbes. The probes run on the calling thread, which owns every lease
// they take (LeaseBreaksAbsorbed).
FileKeySet keysNotProvenUnopened(const std::vector<MappableEntry>& entries) {
  FileKeySet unproven;
  std::vector<const MappableEntry*> probed;
  for (const MappableEntry& entry : entries) {
    if (entry.regularFile && entries.size() <= kMostProbes) {
      probed.push_back(&entry);
    } else {
      unproven.insert(entry.key);
    }
  }
  if (probed.empty()) {
    return unproven;
  }
  const LeaseBreaksAbsorbed absorbed;
  const pid_t self = ::gettid();
  for (const MappableEntry* entry : probed) {
    if (!provenUnopened(*entry, self)) {
      unproven.insert(entry->key);
    }
  }
  return unproven;
}

}  // namespace

bool statShowsKernelThread(std::string_view stat) {
  // "pid (name) state ppid pgrp session tty_nr tpgid flags ...": the name
  // may hold spaces and parentheses, and ends at the last ')'.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) {
    return false;
  }
  stat.remove_prefix(nameEnd + 1);
  std::string_view field;
  for (int index = 0; index < 7; ++index) {
    const std::size_t start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
      return false;
    }
    stat.remove_prefix(start);
    const std::size_t end = std::min(stat.find_first_of(" \n"), stat.size());
    field = stat.substr(0, end);
    stat.remove_prefix(end);
  }
  constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
  unsigned long flags = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), flags);
  return error == std::errc() && end == field.data() + field.size() && !field.empty() &&
         (flags & kKernelThread) != 0;
}

bool anyProcessHolds(const FileKeySet& keys, const std::filesystem::path& procRoot) {
  return scanProcessTable(Search{keys, keys, true}, procRoot, nullptr);
}

bool anyProcessHoldsItem(const ItemKeys& item) {
  const FileKeySet mapped = keysNotProvenUnopened(item.mappable);
  return scanProcessTable(Search{item.keys, mapped, item.folders}, "/proc", nullptr);
}

FileKeySet keysHeldByProcesses(const ItemKeys& items, const std::filesystem::path& procRoot) {
  const FileKeySet mapped = keysNotProvenUnopened(items.mappable);
  FileKeySet held;
  scanProcessTable(Search{items.keys, mapped, items.folders}, procRoot, &held);
  return held;
}

}  // namespace larkferry
