// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/update/release.h"

#include <openssl/evp.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <cmath>
#include <memory>

namespace larkferry {
namespace {

// A length of the feed, a JSON number and so a double, when it is a whole
// number of bytes from 1 to kMaximumReleaseBytes. It is compared before it
// is converted: converting a double out of qint64's range is undefined.
std::optional<qint64> releaseLength(const QJsonValue& value) {
  if (!value.isDouble()) {
    return std::nullopt;
  }
  const double length = value.toDouble();
  // NaN fails every comparison, so it fails the first one.
  if (!(length >= 1 && length <= static_cast<double>(kMaximumReleaseBytes)) ||
      length != std::floor(length)) {
    return std::nullopt;
  }
  return static_cast<qint64>(length);
}

}  // namespace

std::optional<std::vector<int>> parseVersion(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (text.isEmpty() || parts.size() > 4) {
    return std::nullopt;
  }
  std::vector<int> version;
  for (const QString& part : parts) {
    bool ok = false;
    const int number = part.toInt(&ok);
    if (!ok || number < 0 || part.isEmpty() || !part.at(0).isDigit()) {
      return std::nullopt;
    }
    version.push_back(number);
  }
  return version;
}

int compareVersions(const std::vector<int>& a, const std::vector<int>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const int left = i < a.size() ? a[i] : 0;
    const int right = i < b.size() ? b[i] : 0;
    if (left != right) {
      return left < right ? -1 : 1;
    }
  }
  return 0;
}

FeedRelease newestRelease(const QByteArray& document, const QUrl& feedUrl) {
  QJsonParseError error;
  const QJsonDocument json = QJsonDocument::fromJson(document, &error);
  if (error.error != QJsonParseError::NoError) {
    throw UpdateError(QStringLiteral("The update feed at %1 is not valid JSON (%2 at byte %3).")
                          .arg(feedUrl.toDisplayString(), error.errorString())
                          .arg(error.offset));
  }
  std::optional<FeedRelease> newest;
  std::vector<int> newestVersion;
  for (const QJsonValue& value : json.object().value(QStringLiteral("releases")).toArray()) {
    const QJsonObject entry = value.toObject();
    FeedRelease release;
    release.version = entry.value(QStringLiteral("version")).toString();
    const QString url = entry.value(QStringLiteral("url")).toString();
    release.url = feedUrl.resolved(QUrl(url));
    const auto length = releaseLength(entry.value(QStringLiteral("length")));
    release.signature =
        QByteArray::fromBase64(entry.value(QStringLiteral("ed25519")).toString().toLatin1(),
                               QByteArray::AbortOnBase64DecodingErrors);
    const auto version = parseVersion(release.version);
    // An entry this updater cannot use is passed over, so a feed may carry
    // fields or releases for later updaters.
    if (!version || url.isEmpty() || !release.url.isValid() || !length ||
        release.signature.size() != 64) {
      continue;
    }
    release.length = *length;
    if (!newest || compareVersions(*version, newestVersion) > 0) {
      newest = release;
      newestVersion = *version;
    }
  }
  if (!newest) {
    throw UpdateError(
        QStringLiteral("The update feed at %1 lists no release.").arg(feedUrl.toDisplayString()));
  }
  return *newest;
}

QByteArray decodePublicKey(const QString& text) {
  const auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != 32) {
    return {};
  }
  return decoded.decoded;
}

bool signatureMatches(const QByteArray& publicKey, const QByteArray& signature, const uchar* data,
                      qint64 length) {
  if (publicKey.size() != 32 || signature.size() != 64) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                  static_cast<size_t>(publicKey.size())),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Ed25519 signs the message itself, not a digest: it is read in one piece.
  return EVP_DigestVerify(
             context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
             static_cast<size_t>(signature.size()), data, static_cast<size_t>(length)) == 1;
}

}  // namespace larkferry
