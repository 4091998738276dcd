// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/update/feed_updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtDebug>
#include <filesystem>
#include <utility>

#include "platform/file_descriptor.h"
#include "platform/remove_tree.h"
#include "records/user_settings.h"

namespace larkferry {
namespace {

// A feed is a few entries; anything larger is not one.
constexpr qint64 kFeedLimit = 1 << 20;
constexpr int kTransferTimeoutMs = 60'000;
const QString kStagingPrefix = QStringLiteral(".larkferry-update-");

QNetworkRequest requestFor(const QUrl& url) {
  QNetworkRequest request(url);
  request.setTransferTimeout(kTransferTimeoutMs);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return request;
}

}  // namespace

QUrl configuredFeedUrl(const QString& settingsFile, const QString& builtIn) {
  QFile file(settingsFile);
  // A settings file is a few lines; what is beyond a megabyte is not read.
  const QByteArray text = file.open(QIODevice::ReadOnly) ? file.read(1 << 20) : QByteArray();
  const auto values = readGeneralSection(std::string_view(text.constData(), text.size()));
  const auto feed = values.find("UpdateFeedURL");
  return QUrl(feed == values.end() ? builtIn : QString::fromStdString(feed->second.text).trimmed());
}

FeedUpdater::FeedUpdater(FeedUpdaterConfiguration configuration, QObject* parent)
    : UpdateFramework(parent),
      configuration_(std::move(configuration)),
      installation_(locateInstallation(configuration_.executablePath)) {
  schedule_.setSingleShot(true);
  connect(&schedule_, &QTimer::timeout, this, [this] {
    schedule_.start(configuration_.checkInterval);
    if (!cycleRunning_) {
      beginCycle(UpdateCheck::background);
    }
  });
  if (installation_.kind == Installation::Kind::packageManaged) {
    status_.text = QStringLiteral("Updates are installed with the package manager.");
  }
}

FeedUpdater::~FeedUpdater() {
  if (reply_) {
    reply_->abort();
  }
}

bool FeedUpdater::canCheckForUpdates() const {
  return !configuration_.feedUrl.isEmpty() && !cycleRunning_;
}

bool FeedUpdater::managedByPackageManager() const {
  return installation_.kind == Installation::Kind::packageManaged;
}

void FeedUpdater::startUpdater() {
  if (configuration_.feedUrl.isEmpty()) {
    return;
  }
  removeLeftovers();
  emit canCheckForUpdatesChanged(canCheckForUpdates());
  schedule_.start(configuration_.firstCheck);
}

void FeedUpdater::checkForUpdates() {
  if (canCheckForUpdates()) {
    beginCycle(UpdateCheck::userInitiated);
  }
}

void FeedUpdater::setStatus(UpdateStatus::Phase phase, const QString& text, int percent) {
  const UpdateStatus status{
      phase, phase == UpdateStatus::Phase::idle ? QString() : release_.version, percent, text};
  if (status_ != status) {
    status_ = status;
    emit statusChanged();
  }
}

void FeedUpdater::setCycleRunning(bool running) {
  const bool could = canCheckForUpdates();
  cycleRunning_ = running;
  if (could != canCheckForUpdates()) {
    emit canCheckForUpdatesChanged(canCheckForUpdates());
  }
}

// An update stopped between download and relaunch leaves its folder beside
// the installation; the next start clears it. Only a folder of this user's
// under the updater's name goes, removed through descriptors (removeTree):
// a link planted under that name is left, and so is what it points to.
void FeedUpdater::removeLeftovers() {
  if (installation_.kind != Installation::Kind::updatable) {
    return;
  }
  const std::filesystem::path parent =
      QFile::encodeName(QFileInfo(installation_.root).absolutePath()).toStdString();
  const FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // closedir closes the descriptor fdopendir was given: a copy of ours.
  const int copy = folder.valid() ? ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0) : -1;
  DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
  if (listing == nullptr) {
    if (copy >= 0) {
      ::close(copy);
    }
    return;
  }
  const QByteArray prefix = kStagingPrefix.toUtf8();
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat status {};
    if (QByteArray(entry->d_name).startsWith(prefix) &&
        ::fstatat(folder.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode) && status.st_uid == ::geteuid()) {
      leftovers.emplace_back(entry->d_name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : leftovers) {
    try {
      removeTree(parent / name);
    } catch (const std::filesystem::filesystem_error& error) {
      qWarning().noquote() << "Update: a leftover download stays:" << error.what();
    }
  }
}

void FeedUpdater::beginCycle(UpdateCheck kind) {
  kind_ = kind;
  setCycleRunning(true);
  if (kind == UpdateCheck::userInitiated) {
    release_ = FeedRelease{};
    setStatus(UpdateStatus::Phase::checking, QStringLiteral("Checking for updates…"));
  }
  reply_ = network_.get(requestFor(configuration_.feedUrl));
  QNetworkReply* reply = reply_;
  connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
    if (received > kFeedLimit) {
      reply->abort();
    }
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] { feedArrived(reply); });
}

void FeedUpdater::feedArrived(QNetworkReply* reply) {
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    abort(QStringLiteral("The update feed at %1 could not be read: %2.")
              .arg(configuration_.feedUrl.toDisplayString(), reply->errorString()));
    return;
  }
  FeedRelease release;
  try {
    release = newestRelease(reply->readAll(), reply->url());
  } catch (const UpdateError& error) {
    abort(error.sentence());
    return;
  }
  const auto offered = parseVersion(release.version);
  const auto running = parseVersion(configuration_.currentVersion);
  const int order = running ? compareVersions(*offered, *running) : 1;
  if (order < 0) {
    abort(QStringLiteral("The update feed offers Larkferry %1, older than the installed %2; a "
                         "downgrade is never installed.")
              .arg(release.version, configuration_.currentVersion));
    return;
  }
  if (order == 0) {
    if (kind_ == UpdateCheck::userInitiated) {
      setStatus(UpdateStatus::Phase::upToDate,
                QStringLiteral("Larkferry %1 is up to date.").arg(configuration_.currentVersion));
    }
    finishCycle(std::nullopt);
    return;
  }
  switch (installation_.kind) {
    case Installation::Kind::packageManaged:
      release_ = release;
      setStatus(UpdateStatus::Phase::available,
                QStringLiteral("Larkferry %1 is available. Install it with the package manager.")
                    .arg(release.version));
      emit logMessage(status_.text);
      finishCycle(std::nullopt);
      return;
    case Installation::Kind::fixed:
      abort(QStringLiteral("Larkferry %1 is available, but it cannot be installed here: %2")
                .arg(release.version, installation_.reason));
      return;
    case Installation::Kind::updatable:
      break;
  }
  if (kind_ == UpdateCheck::background) {
    release_ = release;
    setStatus(UpdateStatus::Phase::available,
              QStringLiteral("Larkferry %1 is available.").arg(release.version));
    emit logMessage(QStringLiteral("Larkferry %1 is available. Choose \"Check for Updates…\" to "
                                   "install it.")
                        .arg(release.version));
    finishCycle(std::nullopt);
    return;
  }
  download(release);
}

void FeedUpdater::download(const FeedRelease& release) {
  release_ = release;
  const QString parent = QFileInfo(installation_.root).absolutePath();
  // Beside the installation, so the unpacked tree is on the same file system
  // and can be exchanged with it in one rename.
  staging_ = std::make_unique<QTemporaryDir>(parent + QLatin1Char('/') + kStagingPrefix +
                                             QStringLiteral("XXXXXX"));
  archive_ = std::make_unique<QFile>(staging_->filePath(QStringLiteral("release.archive")));
  if (!staging_->isValid() || !archive_->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    abort(QStringLiteral("No room could be made for the download beside %1: %2.")
              .arg(installation_.root,
                   staging_->isValid() ? archive_->errorString() : staging_->errorString()));
    return;
  }
  received_ = 0;
  emit logMessage(QStringLiteral("Downloading Larkferry %1 from %2.")
                      .arg(release.version, release.url.toDisplayString()));
  setStatus(UpdateStatus::Phase::downloading,
            QStringLiteral("Downloading Larkferry %1… 0%").arg(release.version), 0);
  reply_ = network_.get(requestFor(release.url));
  QNetworkReply* reply = reply_;
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
    const QByteArray bytes = reply->readAll();
    received_ += bytes.size();
    if (received_ > release_.length) {
      reply->abort();
      return;
    }
    if (archive_->write(bytes) != bytes.size()) {
      reply->abort();
    }
  });
  connect(reply, &QNetworkReply::downloadProgress, this,
          [this, reply](qint64 received, qint64 total) {
            if (total > release_.length) {
              reply->abort();
              return;
            }
            const int percent =
                static_cast<int>(100 * std::min(received, release_.length) / release_.length);
            setStatus(
                UpdateStatus::Phase::downloading,
                QStringLiteral("Downloading Larkferry %1… %2%").arg(release_.version).arg(percent),
                percent);
          });
  connect(reply, &QNetworkReply::finished, this, [this] { downloadFinished(); });
}

void FeedUpdater::downloadFinished() {
  QNetworkReply* reply = reply_;
  reply->deleteLater();
  const bool written = archive_->flush() && archive_->error() == QFileDevice::NoError;
  archive_->close();
  const QString version = release_.version;
  if (received_ > release_.length) {
    abort(QStringLiteral("The download of Larkferry %1 is longer than the %2 bytes the feed "
                         "gives; it was stopped.")
              .arg(version)
              .arg(release_.length));
    return;
  }
  if (!written) {
    abort(QStringLiteral("The download of Larkferry %1 could not be saved: %2.")
              .arg(version, archive_->errorString()));
    return;
  }
  if (reply->error() != QNetworkReply::NoError || received_ != release_.length) {
    abort(QStringLiteral("The download of Larkferry %1 is incomplete: %2 of %3 bytes arrived%4.")
              .arg(version)
              .arg(received_)
              .arg(release_.length)
              .arg(reply->error() != QNetworkReply::NoError
                       ? QStringLiteral(" (%1)").arg(reply->errorString())
                       : QString()));
    return;
  }
  if (configuration_.publicKey.size() != 32) {
    abort(QStringLiteral("This build has no update key, so Larkferry %1 cannot be verified.")
              .arg(version));
    return;
  }
  if (!archive_->open(QIODevice::ReadOnly)) {
    abort(QStringLiteral("The download of Larkferry %1 could not be read back: %2.")
              .arg(version, archive_->errorString()));
    return;
  }
  const uchar* bytes = archive_->map(0, archive_->size());
  const bool trusted =
      bytes != nullptr && archive_->size() == release_.length &&
      signatureMatches(configuration_.publicKey, release_.signature, bytes, archive_->size());
  archive_->close();
  if (!trusted) {
    abort(QStringLiteral("The signature of the Larkferry %1 download does not match the update "
                         "key; it is not installed.")
              .arg(version));
    return;
  }
  try {
    const QString unpacked = staging_->filePath(QStringLiteral("release"));
    if (!QDir().mkdir(unpacked)) {
      throw UpdateError(
          QStringLiteral("No folder could be made to unpack Larkferry %1.").arg(version));
    }
    tree_ = unpackRelease(archive_->fileName(), unpacked, version);
    checkReleaseTree(tree_, version, configuration_.currentVersion);
  } catch (const UpdateError& error) {
    abort(error.sentence());
    return;
  }
  emit logMessage(QStringLiteral("Larkferry %1 is downloaded and verified.").arg(version));
  // Nothing is installed, and nothing paused, before the user says so.
  setStatus(UpdateStatus::Phase::readyToInstall,
            QStringLiteral("Larkferry %1 is downloaded and verified. Install it now? Larkferry "
                           "relaunches once no transfer runs.")
                .arg(version));
}

void FeedUpdater::confirmInstallation(bool installNow) {
  if (status_.phase != UpdateStatus::Phase::readyToInstall) {
    return;
  }
  const QString version = release_.version;
  if (!installNow) {
    staging_.reset();
    tree_.clear();
    emit logMessage(QStringLiteral("Larkferry %1 was not installed; \"Check for Updates…\" offers "
                                   "it again.")
                        .arg(version));
    setStatus(UpdateStatus::Phase::available,
              QStringLiteral("Larkferry %1 is available.").arg(version));
    finishCycle(std::nullopt);
    return;
  }
  setStatus(UpdateStatus::Phase::installing,
            QStringLiteral("Installing Larkferry %1…").arg(version));
  UpdateItem item{version, release_.url, release_.length};
  delegate()->willInstallUpdate(item);
  // The continuation may be dropped (an abort, or a quit that replaces it):
  // it then never touches a destroyed updater.
  QPointer<FeedUpdater> self(this);
  if (!delegate()->shouldPostponeRelaunch(item, [self] {
        if (self) {
          self->install();
        }
      })) {
    install();
  }
}

void FeedUpdater::install() {
  const QString version = release_.version;
  try {
    exchangeTrees(installation_.root, tree_);
  } catch (const UpdateError& error) {
    abort(error.sentence());
    return;
  }
  // tree_ now holds the previous installation, which goes with staging_.
  staging_.reset();
  emit logMessage(QStringLiteral("Installed Larkferry %1 in %2; starting it.")
                      .arg(version, installation_.root));
  qInfo().noquote() << "Update: installed Larkferry" << version << "in" << installation_.root;
  const QString program = installation_.root + QStringLiteral("/bin/") +
                          QFileInfo(configuration_.executablePath).fileName();
  if (!relaunchAfterExit(program, configuration_.relaunchArguments, configuration_.waitForPid)) {
    emit logMessage(QStringLiteral("Larkferry %1 is installed but could not be started; start it "
                                   "again yourself.")
                        .arg(version));
  }
  setStatus(UpdateStatus::Phase::idle, QString());
  finishCycle(std::nullopt);
  if (configuration_.quit) {
    configuration_.quit();
  }
}

void FeedUpdater::abort(const QString& sentence) {
  qWarning().noquote() << "Update:" << sentence;
  archive_.reset();
  staging_.reset();
  tree_.clear();
  if (kind_ == UpdateCheck::userInitiated) {
    setStatus(UpdateStatus::Phase::failed, sentence);
  }
  delegate()->didAbortWithError(sentence);
  finishCycle(sentence);
}

void FeedUpdater::finishCycle(const std::optional<QString>& error) {
  setCycleRunning(false);
  delegate()->didFinishUpdateCycle(kind_, error);
}

}  // namespace larkferry
