// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The engine's promises about the disk (engine/DURABILITY.md), checked
// against the system calls of a real larkferryctl run recorded by strace
// with -f -yy and a -s large enough for the journal's writes. Each broken
// promise is reported by name with the call that broke it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/traced_run.h"

namespace larkferry::test {

// Where a run keeps what.
struct ProtocolLayout {
  std::filesystem::path stateDirectory;
  std::filesystem::path downloads;
  std::filesystem::path nasFolder;
};

// What a check saw, so that a test can tell a checked trace from an empty one.
struct ProtocolCounts {
  int journalWrites = 0;                // journal renames
  int phases = 0;                       // receipts that changed phase
  int verificationReads = 0;            // reads of NAS files for verification
  int localChanges = 0;                 // renames and removals of local data
  std::vector<std::string> phaseOrder;  // "copying", "verified"... as saved
};

// The system calls the check needs traced: the file-system calls of the
// reliability tests, the cache advice and the reads.
extern const char* const kProtocolCalls;
// The strace options the check needs: paths of descriptors, whole writes.
std::vector<std::string> protocolTraceOptions();

// The promises the calls break, one sentence each; empty when all hold.
// `journalBefore` is the journal's text before the run, when there was one.
std::vector<std::string> protocolViolations(const std::vector<TracedCall>& calls,
                                            const ProtocolLayout& layout,
                                            const std::optional<std::string>& journalBefore,
                                            ProtocolCounts* counts = nullptr);

// "id phase" of every receipt in a journal's text; empty when it cannot be read.
std::vector<std::pair<std::string, std::string>> journalPhases(const std::string& text);
// The same for bytes appended to the journal's log: its header line, when
// they hold it, then records of a length and a digest, each a journal of one
// receipt (see StateStore::save). What is not a whole record is left out.
std::vector<std::pair<std::string, std::string>> journalLogPhases(const std::string& bytes);
// Whether `call` appends to the journal's log in `stateDirectory`.
bool appendsToJournalLog(const TracedCall& call, const std::filesystem::path& stateDirectory);

}  // namespace larkferry::test
