// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a release is to the updater: a version that compares numerically, the
// feed that offers releases, and the Ed25519 signature that makes an archive
// trusted. The feed travels unsigned; the signature over the archive is what
// is trusted, whatever the transport.
//
// The feed is a JSON document:
//   {"releases": [{"version": "0.2.0",
//                  "url": "larkferry-0.2.0.tar.gz",   (relative to the feed)
//                  "length": 1234567,
//                  "ed25519": "<base64 signature of the whole archive>"}]}
// tools/larkferry-sign-release writes the entries.

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>
#include <stdexcept>
#include <vector>

namespace larkferry {

// A refused or failed update step, carrying one sentence for the log.
struct UpdateError : std::runtime_error {
  explicit UpdateError(const QString& sentence) : std::runtime_error(sentence.toStdString()) {}
  QString sentence() const { return QString::fromStdString(what()); }
};

// Dotted numeric versions ("0.10.2"); missing components count as 0, so
// "1.2" == "1.2.0". Returns nullopt for anything else.
std::optional<std::vector<int>> parseVersion(const QString& text);
// <0, 0, >0 like strcmp; both must parse.
int compareVersions(const std::vector<int>& a, const std::vector<int>& b);

// The most bytes a release archive may have. The feed is unsigned, so its
// length is believed only up to here, and a download never goes beyond the
// length believed.
inline constexpr qint64 kMaximumReleaseBytes = qint64{256} << 20;

struct FeedRelease {
  QString version;
  QUrl url;              // resolved against the feed's URL
  qint64 length = 0;     // 1 to kMaximumReleaseBytes
  QByteArray signature;  // 64 raw bytes
};

// The newest release of the feed `document` read from `feedUrl`. Throws
// UpdateError when the document is not valid JSON, or lists no release with a
// version, a URL, a length (a whole number of bytes from 1 to
// kMaximumReleaseBytes) and a signature.
FeedRelease newestRelease(const QByteArray& document, const QUrl& feedUrl);

// The 32 raw bytes of an Ed25519 public key given as base64; empty if `text`
// is not one.
QByteArray decodePublicKey(const QString& text);

// True only if `signature` is a valid Ed25519 signature by `publicKey` over
// the whole of `data`.
bool signatureMatches(const QByteArray& publicKey, const QByteArray& signature, const uchar* data,
                      qint64 length);

}  // namespace larkferry
