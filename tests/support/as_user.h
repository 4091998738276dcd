// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace larkferry::test {

constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child that has become user and group `id` (nobody
// by default), and returns the text `body` returned there: how a user
// without root's rights fares. The test must run as root. Throws
// std::runtime_error when the child cannot change users, throws, or dies.
std::string runAsUser(const std::function<std::string()>& body, uid_t id = kNobody);

}  // namespace larkferry::test
