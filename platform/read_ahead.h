// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

namespace larkferry {

// Reads a descriptor from its current offset to its end, chunk by chunk, so
// that reading overlaps whatever the caller does with each chunk (hashing).
//
// The first chunk is read on the calling thread into a buffer sized by
// `sizeHint`. Only when that read fills a whole chunk of `chunkSize` bytes
// does a helper thread take over, reading the next chunk into a second buffer
// while the caller uses the current one. With `memoryFirst`, chunks whose
// bytes are all in the page cache are read on the calling thread too, without
// waiting (RWF_NOWAIT), until one is not: copying a chunk out of the cache
// costs little, and the caller then hashes bytes still in its own processor's
// cache, where a helper's copy would have to come over from another (a cached
// 1 GiB file hashed in 0.81-0.83 s this way, 0.91 s with a helper reading).
// A small file therefore costs no thread and a buffer of its own size, a
// large one two chunks. A small file's buffer is kept by the thread for the
// next small file it reads (one buffer per thread, at most kKeptBufferBytes):
// a manifest of thousands of small files then maps no memory per file.
//
// Buffers are page aligned and every read asks for a multiple of the page
// size, as O_DIRECT requires. When a descriptor in O_DIRECT mode has a read
// refused with EINVAL (an unaligned tail on some file systems), O_DIRECT is
// dropped and the read repeated through the cache; one in O_NONBLOCK mode
// whose read answers EAGAIN is made blocking and read again.
//
// The helper thread calls nothing but read() (and fcntl for those fallbacks):
// it never opens, closes or flushes anything, and the descriptor stays the
// caller's, to close once this object is gone.
class ReadAhead {
 public:
  // The largest buffer a thread keeps between files.
  static constexpr std::size_t kKeptBufferBytes = 256 << 10;

  // `chunkSize` must be a multiple of the page size. `memoryFirst` is for
  // descriptors without O_DIRECT on local file systems: on a share, asking
  // whether bytes are in memory may itself cost a round trip.
  ReadAhead(int descriptor, std::int64_t sizeHint, std::size_t chunkSize, bool memoryFirst = false);
  // Stops the helper thread and waits for its read in progress.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next bytes of the file, empty at its end; valid until the next call.
  // Throws std::system_error carrying the errno of a failed read; std::bad_alloc
  // when no buffer can be had.
  std::span<const unsigned char> next();

  // With `memoryFirst`, before the first next(): whether the page cache holds
  // the file's start. It is read, without waiting, for next() to give; when
  // the cache holds none of it nothing is read and next() reads as without
  // `memoryFirst`. Throws as next() does.
  bool firstFromMemory();

 private:
  enum class State { free, full, lent };
  struct Buffer {
    unsigned char* data = nullptr;
    std::size_t capacity = 0;  // what each read asks for
    std::size_t mapped = 0;    // at least `capacity`
    std::size_t length = 0;
    State state = State::free;  // guarded by mutex_ once the helper runs
  };

  // Returns the count read, or -errno. `memoryOnly`: only what the page
  // cache holds, without waiting (-EAGAIN when it holds none of it).
  std::int64_t readInto(Buffer& buffer, bool memoryOnly = false);
  // Reads into `buffer` what the page cache holds of the next chunk; false,
  // with memoryFirst_ turned off, when it holds none of it.
  bool readFromMemory(Buffer& buffer);
  // ring_[0], given its buffer (sized by the hint) the first time.
  Buffer& firstBuffer();
  static void allocate(Buffer& buffer, std::size_t capacity);
  static void release(Buffer& buffer);
  void helperLoop();

  const int descriptor_;
  const std::int64_t sizeHint_;
  const std::size_t chunkSize_;
  bool memoryFirst_;
  Buffer ring_[2];          // ring_[0] also takes the first read
  bool firstRead_ = false;  // ring_[0] holds the first chunk, by firstFromMemory
  bool helperStarted_ = false;
  std::size_t handed_ = 0;  // chunks handed to the caller through the ring
  bool ended_ = false;      // the caller has been given the end
  std::mutex mutex_;
  std::condition_variable changed_;
  bool helperEnded_ = false;  // guarded by mutex_: the helper read the end or failed
  int helperError_ = 0;       // guarded by mutex_
  bool stop_ = false;         // guarded by mutex_
  std::thread helper_;
};

}  // namespace larkferry
