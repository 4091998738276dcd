// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/retry_schedule.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/utf8.h"
#include "records/wait_text.h"

namespace larkferry {

namespace fs = std::filesystem;

namespace {

constexpr double kLongestWait = 3600;

}  // namespace

std::string retryKey(const std::string& name) {
  return displayableUTF8(name);
}

double retryDelay(std::int64_t failures, double interval) {
  if (failures <= 0) {
    return 0;
  }
  // Doubling stops well before the exponent could overflow a double.
  const double doubled =
      interval * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(failures - 1, 62)));
  return std::min(doubled, kLongestWait);
}

RetryMap decodeRetries(const std::string& text) {
  RetryMap records;
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  // Parsing without exceptions yields a discarded value for broken or empty text, which is no
  // object either, so both end here with no records.
  if (!json.is_object()) {
    return records;
  }
  for (const auto& [name, member] : json.items()) {
    try {
      RetryRecord record;
      record.fingerprint = member.at("fingerprint").get<std::string>();
      record.failures = member.at("failures").get<std::int64_t>();
      record.retryAt.sinceReference = member.at("retryAt").get<double>();
      record.reason = member.at("reason").get<std::string>();
      // A negative count would earn no wait until it had climbed above zero, and an instant that
      // is not finite cannot be compared usefully with now.
      if (record.failures >= 0 && std::isfinite(record.retryAt.sinceReference)) {
        records.emplace(name, std::move(record));
      }
    } catch (const nlohmann::json::exception&) {
      // One unreadable record costs only its item's back-off.
    }
  }
  return records;
}

std::string encodeRetries(const RetryMap& records) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, record] : records) {
    json[name] = {{"failures", record.failures},
                  {"fingerprint", record.fingerprint},
                  {"reason", record.reason},
                  {"retryAt", record.retryAt.sinceReference}};
  }
  // A reason can quote a path with bytes that are not UTF-8. By default dump throws on those;
  // replacing them keeps one such item from blocking the whole file.
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

fs::path retriesFile(const fs::path& stateDirectory) {
  return stateDirectory / "downloads-retries.json";
}

RetryMap readRetries(const fs::path& file, bool* unreadable) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (unreadable != nullptr) {
    *unreadable = !nlohmann::json::parse(text.str(), nullptr, false).is_object();
  }
  return decodeRetries(text.str());
}

// before_ copies records_, not the parameter, which has been moved from by then. This relies on
// records_ being declared before before_ in the class.
RetrySchedule::RetrySchedule(RetryMap records, PassKind kind, Instant now, double interval)
    : records_(std::move(records)),
      before_(records_),
      kind_(kind),
      now_(now),
      interval_(interval) {}

bool RetrySchedule::deferred(const std::string& name,
                             const std::optional<std::string>& fingerprint) {
  const auto record = records_.find(retryKey(name));
  if (record == records_.end()) {
    return false;
  }
  if (fingerprint && !record->second.fingerprint.empty() &&
      record->second.fingerprint != *fingerprint) {
    records_.erase(record);
    return false;
  }
  // A refusal's record holds the moment of the refusal, already past.
  return automatic() && now_ < record->second.retryAt;
}

std::string RetrySchedule::failed(const std::string& name,
                                  const std::optional<std::string>& fingerprint,
                                  const std::string& reason) {
  RetryRecord& record = records_[retryKey(name)];
  if (fingerprint) {
    record.fingerprint = *fingerprint;
  }
  ++record.failures;
  record.reason = reason;
  const double wait = retryDelay(record.failures, interval_);
  record.retryAt = Instant{now_.sinceReference + wait};
  return "Next try for " + visibleText(name) + " in " + describeWait(wait) + ".";
}

void RetrySchedule::stopped(const std::string& name,
                            const std::optional<std::string>& fingerprint) {
  RetryRecord& record = records_[retryKey(name)];
  if (fingerprint) {
    record.fingerprint = *fingerprint;
  }
  record.reason = "stopped by request";
  record.retryAt = Instant{now_.sinceReference + kLongestWait};
}

void RetrySchedule::succeeded(const std::string& name) {
  records_.erase(retryKey(name));
}

bool RetrySchedule::refused(const std::string& name, const std::string& reason) {
  RetryRecord& record = records_[retryKey(name)];
  // A record just created here has no failures and an empty reason, so a first refusal with a
  // reason is news. So is one that follows real failures, even with the same words.
  if (record.failures == 0 && record.reason == reason) {
    return false;
  }
  record = RetryRecord{"", 0, now_, reason};
  return true;
}

void RetrySchedule::keepOnly(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  for (const auto& name : names) {
    // Records are filed under the converted name; comparing raw names would drop those that are
    // not UTF-8 and log their refusal again every pass.
    keys.push_back(retryKey(name));
  }
  std::erase_if(records_, [&](const auto& entry) {
    return std::find(keys.begin(), keys.end(), entry.first) == keys.end();
  });
}

}  // namespace larkferry
