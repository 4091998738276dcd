// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/update/installation.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>

#include "app/update/release.h"

namespace larkferry {
namespace {

struct Record {
  QString version;
  QSet<QString> files;
};

std::optional<Record> readRecord(const QString& root) {
  QFile file(root + QLatin1Char('/') + QLatin1String(kInstallationRecord));
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  const QJsonObject json = QJsonDocument::fromJson(file.read(1 << 20)).object();
  Record record;
  record.version = json.value(QStringLiteral("version")).toString();
  for (const QJsonValue& value : json.value(QStringLiteral("files")).toArray()) {
    record.files.insert(value.toString());
  }
  return record;
}

QString systemError() {
  return QString::fromLocal8Bit(strerror(errno));
}

}  // namespace

Installation locateInstallation(const QString& executablePath) {
  Installation installation;
  const QFileInfo executable(executablePath);
  const QDir bin = executable.absoluteDir();
  if (bin.dirName() != QLatin1String("bin")) {
    installation.reason =
        QStringLiteral("%1 does not run from an installed folder.").arg(executable.filePath());
    return installation;
  }
  installation.root = QFileInfo(bin.absolutePath() + QStringLiteral("/..")).canonicalFilePath();
  if (installation.root == QLatin1String("/usr")) {
    installation.kind = Installation::Kind::packageManaged;
    return installation;
  }
  const auto record = readRecord(installation.root);
  if (!record) {
    installation.reason = QStringLiteral("%1 holds no installation record (%2).")
                              .arg(installation.root, QLatin1String(kInstallationRecord));
    return installation;
  }
  const QString parent = QFileInfo(installation.root).absolutePath();
  if (access(QFile::encodeName(installation.root).constData(), W_OK) != 0 ||
      access(QFile::encodeName(parent).constData(), W_OK) != 0) {
    installation.reason =
        QStringLiteral("%1 or the folder that holds it is not writable.").arg(installation.root);
    return installation;
  }
  // Replacing a shared prefix would take the other programs' files with it.
  QDirIterator entries(installation.root,
                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
  const QDir root(installation.root);
  while (entries.hasNext()) {
    const QFileInfo entry(entries.next());
    if (entry.isDir() && !entry.isSymLink()) {
      continue;
    }
    const QString relative = root.relativeFilePath(entry.filePath());
    if (relative != QLatin1String(kInstallationRecord) && !record->files.contains(relative)) {
      installation.reason =
          QStringLiteral("%1 also holds files that are not Larkferry's, such as %2.")
              .arg(installation.root, relative);
      return installation;
    }
  }
  installation.kind = Installation::Kind::updatable;
  return installation;
}

QString unpackRelease(const QString& archive, const QString& into, const QString& version) {
  QProcess tar;
  tar.setProcessChannelMode(QProcess::MergedChannels);
  tar.setStandardInputFile(QProcess::nullDevice());
  tar.start(QStringLiteral("tar"), {QStringLiteral("-xf"), archive, QStringLiteral("-C"), into,
                                    QStringLiteral("--no-same-owner")});
  if (!tar.waitForFinished(120'000) || tar.exitStatus() != QProcess::NormalExit ||
      tar.exitCode() != 0) {
    tar.kill();
    throw UpdateError(QStringLiteral("The archive of Larkferry %1 could not be unpacked: %2")
                          .arg(version, QString::fromLocal8Bit(tar.readAll()).trimmed()));
  }
  const QStringList top =
      QDir(into).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  if (top.size() == 1 && QFileInfo(into + QLatin1Char('/') + top.first()).isDir()) {
    return into + QLatin1Char('/') + top.first();
  }
  return into;
}

void checkReleaseTree(const QString& tree, const QString& version, const QString& current) {
  const auto record = readRecord(tree);
  if (!record) {
    throw UpdateError(
        QStringLiteral("The archive of Larkferry %1 holds no installation record.").arg(version));
  }
  const auto held = parseVersion(record->version);
  const auto running = parseVersion(current);
  if (!held || record->version != version) {
    throw UpdateError(
        QStringLiteral("The archive of Larkferry %1 holds version %2 instead.")
            .arg(version, record->version.isEmpty() ? QStringLiteral("(none)") : record->version));
  }
  if (running && compareVersions(*held, *running) <= 0) {
    throw UpdateError(
        QStringLiteral("The archive holds Larkferry %1, not newer than the installed %2; a "
                       "downgrade is never installed.")
            .arg(record->version, current));
  }
  const QFileInfo program(tree + QStringLiteral("/bin/larkferry"));
  if (!program.isFile() || !program.isExecutable()) {
    throw UpdateError(
        QStringLiteral("The archive of Larkferry %1 holds no bin/larkferry.").arg(version));
  }
}

void exchangeTrees(const QString& root, const QString& tree) {
  const QByteArray from = QFile::encodeName(tree);
  const QByteArray to = QFile::encodeName(root);
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
    return;
  }
  const int exchangeError = errno;
  if (exchangeError != EINVAL && exchangeError != ENOSYS && exchangeError != EOPNOTSUPP) {
    throw UpdateError(QStringLiteral("Replacing %1 failed: %2.")
                          .arg(root, QString::fromLocal8Bit(strerror(exchangeError))));
  }
  // A file system without the exchange: two renames, the old tree moved aside
  // first and put back if the new one cannot take its place.
  const QByteArray aside = QFile::encodeName(tree + QStringLiteral(".previous"));
  if (::rename(to.constData(), aside.constData()) != 0) {
    throw UpdateError(QStringLiteral("Replacing %1 failed: %2.").arg(root, systemError()));
  }
  if (::rename(from.constData(), to.constData()) != 0) {
    const QString error = systemError();
    ::rename(aside.constData(), to.constData());
    throw UpdateError(QStringLiteral("Replacing %1 failed: %2.").arg(root, error));
  }
  ::rename(aside.constData(), from.constData());
}

bool relaunchAfterExit(const QString& executable, const QStringList& arguments, qint64 waitForPid) {
  // The new process must not meet this one: a second instance hands over to
  // the first and leaves. A process that is still there after ten minutes
  // did not quit after all, and is left to run alone.
  QStringList starter{QStringLiteral("-c"),
                      QStringLiteral("n=0; while kill -0 \"$1\" 2>/dev/null; do "
                                     "[ $n -lt 6000 ] || exit 0; n=$((n+1)); sleep 0.1; done; "
                                     "shift; exec \"$@\""),
                      QStringLiteral("larkferry-relaunch"), QString::number(waitForPid),
                      executable};
  starter += arguments;
  QProcess process;
  process.setProgram(QStringLiteral("/bin/sh"));
  process.setArguments(starter);
  process.setStandardInputFile(QProcess::nullDevice());
  return process.startDetached();
}

}  // namespace larkferry
