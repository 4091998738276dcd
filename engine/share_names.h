// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Names a share refuses, found before anything of the item is copied: an
// item with such a name is left in Downloads with the reason, told once (the
// retry schedule's refusal), and nothing is staged for it. Without this, the
// copy would create what it can, fail at the refused name, and roll back,
// every pass.
//
// An SMB share ("smbfs") refuses the characters \ : * ? " < > | in a name,
// whatever the server: they are the protocol's. Any other share is asked by
// trial: for each character of those in a name (and only then), the first
// time in a pass, a file named with it is created in
// the NAS folder (".nas-download-name-check-{UUID}-{character}", O_EXCL) and
// removed at once; a create refused with EINVAL or EILSEQ refuses the
// character. Any other outcome of the trial counts as accepted: the copy
// will say what it meets. Before its first trial, a pass removes the empty
// trial files a crash may have left.
//
// Calling sequence: one ShareNames per pass (it keeps the trials' answers),
// refusal(item, entries) for each item about to be transferred. Trials need
// the transfer lock (they write in the NAS folder); a ShareNames made without
// trials only applies the SMB rule and writes nothing (for status reads).

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "records/item.h"
#include "records/nas_destination.h"

namespace larkferry {

class ShareNames {
 public:
  // `trials`: whether a share other than SMB may be asked by trial.
  ShareNames(const NASDestination& destination, bool trials);

  // Why the share refuses a name of the item `name` whose snapshot is
  // `entries` (descendants under relative keys joined with "/"), e.g.
  // "a:b.txt cannot be stored on the NAS: its share refuses \":\" in a name.
  // Rename it to move it."; nothing when every name is accepted.
  std::optional<std::string> refusal(const std::string& name, const IdentitySnapshot& entries);

 private:
  // Whether the share refuses `character` in a name.
  bool refuses(char character);
  // Removes the files of trials a crash left in the NAS folder.
  void removeLeftTrials();

  std::filesystem::path folder_;
  bool smb_;
  bool trials_;
  std::map<char, bool> tried_;  // answers of the trials made so far
};

}  // namespace larkferry
