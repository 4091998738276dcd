// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "platform/rate_limit.h"

namespace larkferry {

// A failed copyTree. what() is one line naming the entry and the system's
// error text, e.g. "/nas/x/payload/a.txt: Input/output error": the path of the
// target for a failed write or create, of the source for a failed read.
class CopyFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `done` bytes of file data copied out of `total`; both only grow.
using CopyProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Copies the entry at `source` to `target`, which must not exist: a regular
// file, a folder with everything below it, or a symbolic link (as a link with
// the same text, never followed). Links inside the tree are copied as links
// too and their targets are not visited.
//
// Calling sequence:
//  1. The tree is measured: `total` is the sum of its regular files' sizes.
//     A FIFO, socket or device anywhere in it fails the copy here, before
//     anything is created. A caller that has just walked the tree itself
//     (and found nothing but files, folders and links) gives the total
//     instead; a special file that appears after that walk fails the copy
//     where step 2 meets it.
//  2. progress(0, total), then entries are created in the tree's order,
//     but for the small files, which helper threads create several at once
//     meanwhile: those of up to four folders whose other entries are done,
//     and of the folders being walked, taken from each folder in turn. Each
//     entry is created exclusively (a file with O_CREAT|O_EXCL|O_NOFOLLOW
//     and the source's permission bits plus the owner's reading and
//     writing, a folder with mode 0700, a link): nothing existing is ever
//     replaced or followed, so an existing `target` fails the copy
//     untouched. A file below a copied
//     folder cannot be reached by others until that folder gets its mode, at
//     the end; a single file copied is as private as the folder it is made
//     in.
//  3. Each file gets its data, then its metadata (see copyMetadata); each
//     link its owner and times; each folder its metadata once its children
//     exist and its small files have ended, so that writing them does not
//     change its times. progress(done, total) follows every chunk of a file
//     the calling thread copies, and the ends of small files as the calling
//     thread waits for them; should files grow meanwhile, `total` is raised
//     to `done`.
//
// With `limit`, every file's data, on the calling thread and on the helpers,
// is taken from it chunk by chunk (platform/rate_limit.h).
//
// Throws CopyFailure on any failure, the first in the tree's order, once the
// copies already handed to the helpers have ended; once a small file has
// failed, nothing more is begun. Whatever was created up to then stays in
// place: the caller owns the folder the copy was made in and cleans it up.
// Exceptions thrown by `progress` pass through unchanged (and leave the same).
void copyTree(const std::filesystem::path& source, const std::filesystem::path& target,
              const CopyProgress& progress = {});
void copyTree(const std::filesystem::path& source, const std::filesystem::path& target,
              std::int64_t total, const CopyProgress& progress, RateLimit* limit = nullptr);

// Continues a copy of the regular file `source` that stopped midway:
// `target`, an existing regular file (opened without following a link, and
// never created), holds the first `kept` bytes of the source, as the caller
// has proven, and perhaps more after them that nothing vouches for. The
// target is cut to `kept` bytes, the rest of the source is copied after
// them, and the file then gets its metadata as copyTree gives a file its
// own. progress(kept, total) comes first, then progress follows every chunk
// with the kept bytes counted as done; `limit` is drawn from for the bytes
// copied now only. Throws CopyFailure (a target that is no regular file, or
// shorter than `kept`, or a source shorter than `kept`, fails before
// anything changes); exceptions thrown by `progress` pass through. On any
// failure the target is left as far as the copy got.
void continueFileCopy(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::int64_t kept, std::int64_t total, const CopyProgress& progress,
                      RateLimit* limit = nullptr);

}  // namespace larkferry
