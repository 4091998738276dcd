// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The sentences the user reads, written once for every test that expects
// them, and copied from what the product is meant to say rather than from the
// engine: a change of wording in the engine fails a test here.

namespace larkferry::test::sentence {

inline constexpr char kLocked[] =
    "Another folder operation is running. Downloads will be retried later.";
inline constexpr char kHoldingArea[] =
    "The local transfer holding area is not a normal directory. Nothing was removed.";
inline constexpr char kChangedBeforeCleanup[] =
    "A file changed before cleanup. Local contents are retained.";
inline constexpr char kHeldItemChanged[] =
    "The local item changed after copying. It will be retained rather than removed.";

}  // namespace larkferry::test::sentence
