// SPDX-License-Identifier: GPL-3.0-or-later
// The disk work a verified move cannot leave out, done alone and as fast as
// sixteen threads make it: copy every file of SOURCE to TARGET, flush every
// copy, read every copy three times around this computer's cache (its pages
// dropped first, as the engine reads a NAS file), and remove SOURCE. Nothing
// is hashed, compared or checked, and nothing is journaled: the time is a
// floor under any move of the item that keeps those steps, to print beside
// the engine's and the tools' (bench/compare, P1).
//
//   disk_floor SOURCE TARGET      (TARGET must not exist; it is left in place)
//
// Prints one line: the seconds of each step and their sum.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 16;
constexpr std::size_t kBufferBytes = 1 << 20;

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

larkferry::FileDescriptor opened(const fs::path& path, int flags, mode_t mode = 0) {
  larkferry::FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!file.valid()) {
    fail("open", path);
  }
  return file;
}

double secondsOf(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `step` for every path, on kThreads threads taking the next one in turn;
// the first failure is rethrown once all have stopped. Returns the seconds.
double onThreads(const std::vector<fs::path>& paths,
                 const std::function<void(const fs::path&, char* buffer)>& step) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failureMutex;
  const double seconds = secondsOf([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        const std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
        for (std::size_t i; !failed && (i = next++) < paths.size();) {
          try {
            step(paths[i], buffer.get());
          } catch (...) {
            const std::lock_guard lock(failureMutex);
            failed = true;
            failure = failure ? failure : std::current_exception();
          }
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  });
  if (failure) {
    std::rethrow_exception(failure);
  }
  return seconds;
}

void readToEnd(int fd, char* buffer, const fs::path& path) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, kBufferBytes);
    if (got == 0) {
      return;
    }
    if (got < 0 && errno != EINTR) {
      fail("read", path);
    }
  }
}

void copyFile(const fs::path& from, const fs::path& to, char* buffer) {
  const larkferry::FileDescriptor input = opened(from, O_RDONLY);
  const larkferry::FileDescriptor output = opened(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
  for (;;) {
    const ssize_t copied =
        ::copy_file_range(input.get(), nullptr, output.get(), nullptr, kBufferBytes, 0);
    if (copied > 0) {
      continue;
    }
    if (copied == 0) {
      return;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) {
      fail("copy_file_range", to);
    }
    break;  // nothing copied yet by the failed call: read and write the rest
  }
  for (;;) {
    const ssize_t got = ::read(input.get(), buffer, kBufferBytes);
    if (got == 0) {
      return;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("read", from);
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote =
          ::write(output.get(), buffer + done, static_cast<std::size_t>(got - done));
      if (wrote < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail("write", to);
      }
      done += wrote;
    }
  }
}

// The entries of the item at `source` by their path below it: its regular
// files ("" when the item is one), and its folders in the order a walk meets
// them, each before what it holds. Links are left out: nothing to read.
struct Item {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
};

Item itemAt(const fs::path& source) {
  Item item;
  if (!fs::is_directory(fs::symlink_status(source))) {
    item.files.emplace_back();
    return item;
  }
  item.folders.emplace_back();
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (entry.is_symlink()) {
      continue;
    }
    const fs::path below = entry.path().lexically_relative(source);
    if (entry.is_directory()) {
      item.folders.push_back(below);
    } else if (entry.is_regular_file()) {
      item.files.push_back(below);
    }
  }
  return item;
}

// The entry `below` of the item at `root`.
fs::path at(const fs::path& root, const fs::path& below) {
  return below.empty() ? root : root / below;
}

std::vector<fs::path> under(const fs::path& root, const std::vector<fs::path>& paths) {
  std::vector<fs::path> result;
  result.reserve(paths.size());
  for (const fs::path& path : paths) {
    result.push_back(at(root, path));
  }
  return result;
}

void flush(const fs::path& path, int flags) {
  const larkferry::FileDescriptor file = opened(path, O_RDONLY | flags);
  if (::fsync(file.get()) != 0) {
    fail("fsync", path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: disk_floor SOURCE TARGET\n");
    return 2;
  }
  try {
    const fs::path source = argv[1];
    const fs::path target = argv[2];
    if (fs::exists(fs::symlink_status(target))) {
      throw fs::filesystem_error("already there", target,
                                 std::make_error_code(std::errc::file_exists));
    }
    const Item item = itemAt(source);
    const std::vector<fs::path> originals = under(source, item.files);
    const std::vector<fs::path> copies = under(target, item.files);
    const std::vector<fs::path> copiedFolders = under(target, item.folders);

    const double copying = secondsOf([&] {
                             for (const fs::path& folder : copiedFolders) {
                               fs::create_directory(folder);
                             }
                           }) +
                           onThreads(item.files, [&](const fs::path& file, char* buffer) {
                             copyFile(at(source, file), at(target, file), buffer);
                           });
    const double flushing =
        onThreads(copies, [](const fs::path& copy, char*) { flush(copy, 0); }) +
        onThreads(copiedFolders, [](const fs::path& folder, char*) { flush(folder, O_DIRECTORY); });
    double reading = 0;
    for (int pass = 0; pass < 3; ++pass) {
      reading += onThreads(copies, [](const fs::path& copy, char* buffer) {
        const larkferry::FileDescriptor file = opened(copy, O_RDONLY);
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
        readToEnd(file.get(), buffer, copy);
      });
    }
    const std::vector<fs::path> folders = under(source, item.folders);
    const double removal =
        onThreads(originals,
                  [](const fs::path& original, char*) {
                    if (::unlink(original.c_str()) != 0) {
                      fail("unlink", original);
                    }
                  }) +
        secondsOf([&] {
          for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
            if (::rmdir(folder->c_str()) != 0) {
              fail("rmdir", *folder);
            }
          }
        });

    std::printf(
        "copy %.2f s, flush %.2f s, 3 reads of the copy %.2f s, removal %.2f s, total %.2f s\n",
        copying, flushing, reading, removal, copying + flushing + reading + removal);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "disk_floor: %s\n", error.what());
    return 1;
  }
}
