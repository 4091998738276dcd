// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/scoped_environment.h"

#include <cstdlib>
#include <utility>

namespace larkferry::test {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before put runs, since setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name_.c_str())) {
    previous_ = old;
  }
  put(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() {
  put(name_, previous_);
}

}  // namespace larkferry::test
