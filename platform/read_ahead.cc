// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/read_ahead.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace larkferry {

namespace {

constexpr std::size_t kPage = 4096;

std::size_t roundUpToPage(std::int64_t bytes) {
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(bytes, 1));
  return (wanted + kPage - 1) / kPage * kPage;
}

// The thread's kept buffer (see the header). Taking it only when it is large
// enough, and keeping the larger of two, makes it settle at once on the size
// of a manifest's files; it is unmapped with its thread.
class KeptBuffer {
 public:
  KeptBuffer() = default;
  ~KeptBuffer() {
    if (data_ != nullptr) {
      ::munmap(data_, mapped_);
    }
  }
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;

  // The kept mapping if it holds at least `capacity` bytes (its size in
  // `mapped`), else null.
  unsigned char* take(std::size_t capacity, std::size_t& mapped) {
    if (data_ == nullptr || mapped_ < capacity) {
      return nullptr;
    }
    mapped = std::exchange(mapped_, 0);
    return std::exchange(data_, nullptr);
  }

  // Keeps `data` when it is small enough and larger than the mapping kept;
  // false when the caller is to unmap it.
  bool keep(unsigned char* data, std::size_t mapped) {
    if (mapped > ReadAhead::kKeptBufferBytes || (data_ != nullptr && mapped_ >= mapped)) {
      return false;
    }
    if (data_ != nullptr) {
      ::munmap(data_, mapped_);
    }
    data_ = data;
    mapped_ = mapped;
    return true;
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t mapped_ = 0;
};

thread_local KeptBuffer keptBuffer;

}  // namespace

ReadAhead::ReadAhead(int descriptor, std::int64_t sizeHint, std::size_t chunkSize, bool memoryFirst)
    : descriptor_(descriptor),
      sizeHint_(sizeHint),
      chunkSize_(chunkSize),
      memoryFirst_(memoryFirst) {}

ReadAhead::~ReadAhead() {
  if (helper_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }
  for (Buffer& buffer : ring_) {
    release(buffer);
  }
}

// Mapped rather than taken from the heap: page aligned for O_DIRECT, and
// given back to the system the moment it is freed (or kept by the thread, if
// small), so that the resident memory of a transfer does not keep the
// high-water mark of its reads.
void ReadAhead::allocate(Buffer& buffer, std::size_t capacity) {
  std::size_t mapped = 0;
  void* data = keptBuffer.take(capacity, mapped);
  if (data == nullptr) {
    mapped = capacity;
    data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
      throw std::bad_alloc();
    }
  }
  buffer.data = static_cast<unsigned char*>(data);
  buffer.capacity = capacity;
  buffer.mapped = mapped;
}

void ReadAhead::release(Buffer& buffer) {
  if (buffer.data != nullptr && !keptBuffer.keep(buffer.data, buffer.mapped)) {
    ::munmap(buffer.data, buffer.mapped);
  }
  buffer.data = nullptr;
}

std::int64_t ReadAhead::readInto(Buffer& buffer, bool memoryOnly) {
  for (;;) {
    iovec into{buffer.data, buffer.capacity};
    // preadv2 at offset -1 reads at the file's offset and moves it, as read() does.
    const ssize_t got = memoryOnly ? ::preadv2(descriptor_, &into, 1, -1, RWF_NOWAIT)
                                   : ::read(descriptor_, buffer.data, buffer.capacity);
    if (got >= 0) {
      buffer.length = static_cast<std::size_t>(got);
      return got;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    // A flag the read cannot go on with is dropped, and the read repeated:
    // O_DIRECT refused for an unaligned tail, or O_NONBLOCK (which the caller
    // may leave on a regular file) answered with EAGAIN.
    if (!memoryOnly && (error == EINVAL || error == EAGAIN)) {
      const int flag = error == EINVAL ? O_DIRECT : O_NONBLOCK;
      const int flags = ::fcntl(descriptor_, F_GETFL);
      if (flags >= 0 && (flags & flag) != 0 && ::fcntl(descriptor_, F_SETFL, flags & ~flag) == 0) {
        continue;
      }
    }
    return -error;
  }
}

bool ReadAhead::readFromMemory(Buffer& buffer) {
  const std::int64_t got = readInto(buffer, true);
  if (got >= 0) {
    return true;
  }
  // EAGAIN: the bytes are not in memory; EOPNOTSUPP, EINVAL: no such reads here.
  if (got != -EAGAIN && got != -EOPNOTSUPP && got != -EINVAL) {
    throw std::system_error(static_cast<int>(-got), std::generic_category(), "read");
  }
  memoryFirst_ = false;
  return false;
}

ReadAhead::Buffer& ReadAhead::firstBuffer() {
  Buffer& first = ring_[0];
  if (first.data == nullptr) {
    allocate(first, std::min(chunkSize_, roundUpToPage(sizeHint_ + 1)));
  }
  return first;
}

bool ReadAhead::firstFromMemory() {
  firstRead_ = memoryFirst_ && readFromMemory(firstBuffer());
  return firstRead_;
}

std::span<const unsigned char> ReadAhead::next() {
  if (ended_) {
    return {};
  }
  if (!helperStarted_) {
    Buffer& first = firstBuffer();
    if (std::exchange(firstRead_, false) || (memoryFirst_ && readFromMemory(first))) {
      if (first.length == 0) {
        ended_ = true;
        return {};
      }
      return {first.data, first.length};
    }
    const std::int64_t got = readInto(first);
    if (got < 0) {
      throw std::system_error(static_cast<int>(-got), std::generic_category(), "read");
    }
    if (got == 0) {
      ended_ = true;
      return {};
    }
    if (first.length == chunkSize_) {
      // A whole chunk: the file is large, and the rest is read ahead.
      allocate(ring_[1], chunkSize_);
      first.state = State::lent;
      handed_ = 1;
      helperStarted_ = true;
      helper_ = std::thread([this] { helperLoop(); });
    }
    return {first.data, first.length};
  }

  std::unique_lock lock(mutex_);
  ring_[(handed_ - 1) % 2].state = State::free;
  changed_.notify_all();
  Buffer& slot = ring_[handed_ % 2];
  changed_.wait(lock, [&] { return slot.state == State::full || helperEnded_; });
  if (slot.state == State::full) {
    slot.state = State::lent;
    ++handed_;
    return {slot.data, slot.length};
  }
  ended_ = true;
  if (helperError_ != 0) {
    throw std::system_error(helperError_, std::generic_category(), "read");
  }
  return {};
}

void ReadAhead::helperLoop() {
  for (std::size_t filled = 1;; ++filled) {
    Buffer& slot = ring_[filled % 2];
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return slot.state == State::free || stop_; });
      if (stop_) {
        return;
      }
    }
    // A free slot is the helper's alone until it is marked full.
    const std::int64_t got = readInto(slot);
    {
      const std::lock_guard lock(mutex_);
      if (got > 0) {
        slot.state = State::full;
      } else {
        helperError_ = got < 0 ? static_cast<int>(-got) : 0;
        helperEnded_ = true;
      }
    }
    changed_.notify_all();
    if (got <= 0) {
      return;
    }
  }
}

}  // namespace larkferry
