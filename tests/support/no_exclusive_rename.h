// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace larkferry::test {

// True when this build knows how to install refuseExclusiveRename's filter.
bool canRefuseExclusiveRename();

// From now on the kernel answers every renameat2 with RENAME_NOREPLACE in
// this process with EINVAL, as a share that cannot rename exclusively does
// (sshfs answers so); every other call is untouched. The filter cannot be
// removed again, so call this only in a child process that ends with the
// test, such as the body of a death test. Throws std::system_error.
void refuseExclusiveRename();

}  // namespace larkferry::test
