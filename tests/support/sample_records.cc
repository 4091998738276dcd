// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/sample_records.h"

#include <cstdio>

namespace larkferry::test {

std::string numberedId(long long n) {
  // 36 characters of UUID text and the terminating null. Zero padding makes text order follow
  // number order: 7 ends in 000000000007, before 10 with 000000000010.
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012lld", n);
  return text;
}

TransferReceipt fileReceipt(const std::string& id, Phase phase, const std::string& name) {
  TransferReceipt receipt;
  receipt.id = id;
  receipt.name = name;
  receipt.targetName = name;
  receipt.destination = NASDestination{"/srv/nas/Downloads", "/srv/nas", "//server/share", "smbfs"};
  receipt.identities[""] = ItemIdentity{2049, 131, 0100644, 5, 1'700'000'000, 250, 0};
  receipt.contents[""] =
      ItemContent{EntryKind::file,
                  5,
                  "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
                  "",
                  {},
                  {}};
  receipt.phase = phase;
  return receipt;
}

TransferJournal fixtureJournal() {
  TransferReceipt receipt;
  receipt.id = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  receipt.name = "Café Photos";
  receipt.targetName = "Café Photos (2)";
  receipt.destination =
      NASDestination{"/srv/nas/Downloads", "/srv/nas", "//alice@nas.local/share", "smbfs"};
  receipt.identities[""] =
      ItemIdentity{2049, 9'223'372'036'854'775'809ULL, 040755, 4096, 1'700'000'000, 123'456'789, 0};
  receipt.identities["beach.jpg"] =
      ItemIdentity{-2, 18'446'744'073'709'551'615ULL, 0100644, 2048, 1'699'999'999, 0, 0};
  receipt.identities["link"] = ItemIdentity{2049, 77, 0120777, 9, 1'699'999'998, 5, 0};
  receipt.contents[""] = ItemContent{EntryKind::directory, 0, "", "", {}, {}};
  receipt.contents["beach.jpg"] =
      ItemContent{EntryKind::file,
                  2048,
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                  "",
                  "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
                  12};
  receipt.contents["link"] = ItemContent{EntryKind::link, 0, "", "beach.jpg", {}, {}};
  receipt.phase = Phase::verified;
  return TransferJournal{1, {receipt}};
}

}  // namespace larkferry::test
