// SPDX-License-Identifier: GPL-3.0-or-later
// Keeps the Qt test-support library non-empty while it has no helpers of its own.
