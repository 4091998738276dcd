// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The removal rule. Nothing local is ever removed unless the copy on the
// share has been proven to hold the item, and the proof is one of these two
// comparisons of content manifests (engine/manifest_reader.h reads them). Both
// are pure: they look at the two manifests and nothing else, so a table of
// cases proves them (tests/manifest_compare_test.cc).
//
// Who asks which:
//   matches(journaled, read)   the staged payload and the local item after
//                              the copy; the published copy before "committed"
//                              is saved and again before the held item is
//                              removed; a leftover staged payload before it is
//                              tidied away; a name found taken during recovery.
//   coveredBy(held, journaled) the held item, just before its removal: it may
//                              hold less than was copied (a removal that
//                              stopped midway), never more or other.

#include "records/item.h"

namespace larkferry {

// `actual` holds exactly the entries of `expected`, each equal (kind, size,
// digest, link text, fork), apart from extra "._" companion files, which some
// shares add beside every file and which are forgiven.
bool matches(const ContentManifest& expected, const ContentManifest& actual);

// Every entry of `held` is in `journaled`, unchanged; `journaled` may hold
// more. No "._" forgiveness: the held item is local.
bool coveredBy(const ContentManifest& held, const ContentManifest& journaled);

}  // namespace larkferry
