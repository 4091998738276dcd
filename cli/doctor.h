// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// larkferryctl doctor: the health of every state file, read without the
// engine (which refuses to start on an unreadable journal), and what to do
// about each one that cannot be read.

#include <filesystem>
#include <iosfwd>

namespace larkferry {

struct DoctorOptions {
  std::filesystem::path stateDirectory;
  std::filesystem::path downloads;
  // Set every unreadable state file aside as NAME.unreadable. The journal
  // only when no item is held in Downloads, so that every local item is
  // whole under its own name once the journal is gone.
  bool setAside = false;
};

// Writes the report to `out`; returns 0 when every file is readable (or was
// set aside as asked), 1 otherwise.
int runDoctor(const DoctorOptions& options, std::ostream& out);

}  // namespace larkferry
