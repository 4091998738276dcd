// SPDX-License-Identifier: GPL-3.0-or-later
// The feed updater against a feed served on 127.0.0.1, signed by a key made
// for the test run: a newer release replaces the installed tree and starts
// again; everything that must be refused leaves the installed tree as it was.

#include "app/update/feed_updater.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

#include "app/update/installation.h"
#include "app/update/release.h"

namespace larkferry {
namespace {

using UpdatePhase = UpdateStatus::Phase;

// One file per request from a folder, HTTP/1.0. A path in `truncated` is
// announced at its full length and cut off halfway.
class FileServer : public QObject {
  Q_OBJECT
 public:
  // No port is given, so the system picks a free one and url() has to ask for it. One
  // newConnection signal may stand for several waiting sockets, hence the loop. Each socket
  // deletes itself once it has disconnected.
  explicit FileServer(QString root) : root_(std::move(root)) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    server_.listen(QHostAddress::LocalHost);
  }
  QUrl url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(server_.serverPort()).arg(path));
  }
  QStringList truncated;
  QStringList requests;

 private:
  // A request may arrive in pieces, so the bytes are gathered per socket until the blank line that
  // ends the header. For "GET /feed.json HTTP/1.1" the path becomes "feed.json", without the
  // leading slash; that is the form used in `truncated` and `requests`.
  void serve(QTcpSocket* socket) {
    QByteArray& request = pending_[socket];
    request += socket->readAll();
    if (!request.contains("\r\n\r\n")) {
      return;
    }
    const QString path = QString::fromLatin1(request.split(' ').value(1)).mid(1);
    // `request` refers into this hash and is dead after the removal, so the path is copied out
    // before it.
    pending_.remove(socket);
    // Noted before the file is opened, so a request that ends in 404 is listed too. Tests use the
    // list to show that an archive was never asked for.
    requests << path;
    QFile file(root_ + QLatin1Char('/') + path);
    if (!file.open(QIODevice::ReadOnly)) {
      socket->write("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else {
      QByteArray body = file.readAll();
      socket->write(
          "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
          "Content-Length: " +
          QByteArray::number(body.size()) + "\r\n\r\n");
      // The header with the full length is already written. A body of 1000 bytes is announced as
      // 1000 and sent as 500, which the client can notice when the connection closes.
      if (truncated.contains(path)) {
        body.truncate(body.size() / 2);
      }
      socket->write(body);
    }
    // Qt sends what is still buffered before it closes, so the body is not lost here.
    socket->disconnectFromHost();
  }

  QString root_;
  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> pending_;
};

// Records what the updater tells its delegate, in order.
class Recorder : public UpdaterDelegate {
 public:
  // Keeps the relaunch only when the test wants to postpone. Otherwise the closure is dropped, and
  // false tells the updater to go ahead by itself.
  bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> relaunch) override {
    events << QStringLiteral("postpone %1").arg(item.version);
    if (postpone) {
      held = std::move(relaunch);
    }
    return postpone;
  }
  void willInstallUpdate(const UpdateItem& item) override {
    events << QStringLiteral("will install %1").arg(item.version);
  }
  void didAbortWithError(const QString& description) override {
    events << QStringLiteral("abort");
    aborts << description;
  }
  // The last event of a check that is not postponed; runCheck waits for it.
  void didFinishUpdateCycle(UpdateCheck, const std::optional<QString>&) override {
    events << QStringLiteral("finish");
  }

  bool postpone = false;
  std::function<void()> held;
  QStringList events;
  QStringList aborts;
};

struct KeyPair {
  // The smart pointer makes a KeyPair movable but not copyable, so helpers take it by reference.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};

  // `made` is handed over only when each step succeeded; after a failure the pair holds a null
  // key.
  static KeyPair generate() {
    KeyPair pair;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (context && EVP_PKEY_keygen_init(context.get()) == 1 &&
        EVP_PKEY_keygen(context.get(), &made) == 1) {
      pair.key.reset(made);
    }
    return pair;
  }
  QByteArray publicKey() const {
    QByteArray raw(32, '\0');
    // In and out: the size of the buffer before the call, the number of bytes written after it. A
    // raw Ed25519 public key is 32 bytes long.
    size_t length = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    return raw;
  }
  bool writePrivate(const QString& path) const {
    // The file is closed on return, which flushes the PEM text before the signing tool opens it. A
    // failed fopen gives a null pointer, on which the deleter is not called, and the result is
    // false. No cipher is passed, so the key is written without a passphrase.
    std::unique_ptr<FILE, decltype(&fclose)> file(fopen(QFile::encodeName(path).constData(), "w"),
                                                  &fclose);
    return file &&
           PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
};

// The build may name the tool's full path; without that, QProcess looks the bare name up in PATH.
QString signTool() {
#ifdef LARKFERRY_SIGN_RELEASE
  return QStringLiteral(LARKFERRY_SIGN_RELEASE);
#else
  return QStringLiteral("larkferry-sign-release");
#endif
}

// Creates missing parent folders and replaces an existing file. A short write counts as failure.
// The owner's execute bit is added to the permissions the file already has.
bool writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    return false;
  }
  if (executable) {
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
  }
  return true;
}

// A missing file reads as empty, so tests that must tell the two apart ask QFile::exists as well.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A tree as the install rules leave it: a stand-in bin/larkferry that notes
// its version and arguments in `ranLog` when it runs, and the record.
void makeTree(const QString& root, const QString& version, const QString& ranLog) {
  // Run as version 0.2.0 with --after-update, the script appends "0.2.0 --after-update" to the
  // log. Appending makes a second start show up as a second line. Both values go in with one arg()
  // call, so a percent sign in the path is not taken for a placeholder.
  QVERIFY(writeFile(
      root + QStringLiteral("/bin/larkferry"),
      QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n").arg(version, ranLog).toUtf8(), true));
  // The record names bin/larkferry as the one installed file. The shared prefix case relies on
  // this: bin/other is on disk but not listed here.
  const QJsonObject record{{QStringLiteral("version"), version},
                           {QStringLiteral("files"), QJsonArray{QStringLiteral("bin/larkferry")}}};
  QVERIFY(writeFile(root + QLatin1Char('/') + QLatin1String(kInstallationRecord),
                    QJsonDocument(record).toJson()));
}

}  // namespace

class FeedUpdaterTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> base;
  std::unique_ptr<FileServer> server;
  KeyPair releaseKey;
  QString prefix;
  QString ranLog;
  QString www;
  // The installed program as init() left it; expectUntouched compares against these bytes.
  QByteArray installedProgram;
  int quits = 0;
  qint64 waitedPid = 0;
  std::unique_ptr<QProcess> waitedProcess;

  QString path(const QString& relative) const { return base->filePath(relative); }

  // Builds larkferry-{archiveVersion}.tar.gz holding a tree of that version,
  // signs it with `key`, and lists it in the feed as `feedVersion`.
  void publish(const QString& feedVersion, const QString& archiveVersion, const KeyPair& key) {
    const QString name = QStringLiteral("larkferry-%1").arg(archiveVersion);
    makeTree(path(QStringLiteral("build/") + name), archiveVersion, ranLog);
    const QString archive = www + QStringLiteral("/%1.tar.gz").arg(name);
    // With -C the archive holds a single top folder such as larkferry-0.2.0, without the path of
    // the temporary folder in front.
    QCOMPARE(QProcess::execute(QStringLiteral("tar"),
                               {QStringLiteral("-czf"), archive, QStringLiteral("-C"),
                                path(QStringLiteral("build")), name}),
             0);
    const QString keyFile = path(QStringLiteral("release-key.pem"));
    QVERIFY(key.writePrivate(keyFile));
    QProcess tool;
    // The URL is a bare file name, because the server's port changes from run to run. The download
    // then comes from beside the feed.
    tool.start(signTool(), {QStringLiteral("--key"), keyFile, QStringLiteral("--archive"), archive,
                            QStringLiteral("--version"), feedVersion, QStringLiteral("--url"),
                            name + QStringLiteral(".tar.gz"), QStringLiteral("--feed"),
                            www + QStringLiteral("/feed.json")});
    QVERIFY2(tool.waitForFinished(30'000), qPrintable(tool.errorString()));
    QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
    // The private key is needed for this one signature and is written anew by the next publish.
    QFile::remove(keyFile);
  }

  // Builds an updater that believes it is version 0.1.0, the same number init() puts into the
  // installed tree. Callers declare the recorder before the updater, so the recorder is destroyed
  // after it.
  std::unique_ptr<FeedUpdater> updaterFor(Recorder& recorder, const QString& executable) {
    FeedUpdaterConfiguration configuration;
    configuration.feedUrl = server->url(QStringLiteral("feed.json"));
    configuration.publicKey = releaseKey.publicKey();
    configuration.currentVersion = QStringLiteral("0.1.0");
    configuration.executablePath = executable;
    configuration.relaunchArguments = {QStringLiteral("--after-update")};
    configuration.waitForPid = waitedPid;
    // Counts the request to quit; really quitting would end the test run.
    configuration.quit = [this] { ++quits; };
    // Far enough away that no automatic check mixes with the one a test starts.
    configuration.firstCheck = std::chrono::hours(1);
    auto updater = std::make_unique<FeedUpdater>(configuration);
    updater->setDelegate(&recorder);
    updater->startUpdater();
    return updater;
  }

  // Runs one user check to its end, or to the question before installing.
  void runCheck(FeedUpdater& updater, Recorder& recorder) {
    QVERIFY(updater.canCheckForUpdates());
    updater.checkForUpdates();
    QVERIFY(!updater.canCheckForUpdates());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.events.contains(QStringLiteral("finish")) || recorder.held ||
                                 updater.status().phase == UpdatePhase::readyToInstall,
                             20'000);
  }

  // Every phase the updater passes through, each once in a row.
  static std::shared_ptr<QList<UpdatePhase>> phasesOf(FeedUpdater& updater) {
    auto phases = std::make_shared<QList<UpdatePhase>>();
    QObject::connect(&updater, &UpdateFramework::statusChanged, &updater, [phases, &updater] {
      if (phases->isEmpty() || phases->last() != updater.status().phase) {
        phases->append(updater.status().phase);
      }
    });
    return phases;
  }

  // The program and record must be as before, with no quit and no start. The listing of the parent
  // folder, hidden entries included, catches a download or unpacked tree left beside the
  // installation.
  void expectUntouched() {
    QCOMPARE(readFile(prefix + QStringLiteral("/bin/larkferry")), installedProgram);
    QVERIFY(
        readFile(prefix + QLatin1Char('/') + QLatin1String(kInstallationRecord)).contains("0.1.0"));
    QCOMPARE(quits, 0);
    QVERIFY(!QFile::exists(ranLog));
    QCOMPARE(QDir(path(QStringLiteral("opt")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("larkferry")});
  }

 private slots:
  // One key serves the whole run; its public half goes into each configuration that updaterFor
  // builds.
  void initTestCase() { releaseKey = KeyPair::generate(); }

  // Each test and each data row gets a fresh temporary folder with version 0.1.0 installed, an
  // empty web folder and its own server.
  void init() {
    base = std::make_unique<QTemporaryDir>();
    QVERIFY(base->isValid());
    prefix = path(QStringLiteral("opt/larkferry"));
    ranLog = path(QStringLiteral("ran.log"));
    www = path(QStringLiteral("www"));
    QVERIFY(QDir().mkpath(www));
    makeTree(prefix, QStringLiteral("0.1.0"), ranLog);
    installedProgram = readFile(prefix + QStringLiteral("/bin/larkferry"));
    server = std::make_unique<FileServer>(www);
    quits = 0;
    // The relaunch waits for this process to end, as it waits for the
    // application in earnest.
    waitedProcess = std::make_unique<QProcess>();
    // Three seconds leave time to see that the process still runs after the installation, yet stay
    // well inside the ten-second waits for the relaunch.
    waitedProcess->start(QStringLiteral("sleep"), {QStringLiteral("3")});
    QVERIFY(waitedProcess->waitForStarted());
    waitedPid = waitedProcess->processId();
  }

  void cleanup() {
    // Harmless when the process has already ended by itself; the wait collects it before the
    // object is replaced by the next init().
    waitedProcess->kill();
    waitedProcess->waitForFinished();
    server.reset();
    base.reset();
  }

  void aNewerSignedReleaseInstallsAndRelaunches() {
    publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), releaseKey);
    Recorder recorder;
    auto updater = updaterFor(recorder, prefix + QStringLiteral("/bin/larkferry"));
    QSignalSpy log(updater.get(), &UpdateFramework::logMessage);
    const auto phases = phasesOf(*updater);
    int percent = -1;
    connect(updater.get(), &UpdateFramework::statusChanged, this, [&] {
      if (updater->status().phase == UpdatePhase::downloading) {
        QVERIFY(updater->status().percent >= percent);
        percent = updater->status().percent;
        QCOMPARE(updater->status().text,
                 QStringLiteral("Downloading Larkferry 0.2.0… %1%").arg(percent));
      }
    });
    runCheck(*updater, recorder);
    // Nothing is installed, nor the model paused, before the user says so.
    QCOMPARE(updater->status().phase, UpdatePhase::readyToInstall);
    QCOMPARE(updater->status().version, QStringLiteral("0.2.0"));
    QVERIFY(recorder.events.isEmpty());
    QCOMPARE(readFile(prefix + QStringLiteral("/bin/larkferry")), installedProgram);
    QCOMPARE(percent, 100);
    updater->confirmInstallation(true);
    QCOMPARE(*phases, (QList<UpdatePhase>{UpdatePhase::checking, UpdatePhase::downloading,
                                          UpdatePhase::readyToInstall, UpdatePhase::installing,
                                          UpdatePhase::idle}));
    QCOMPARE(recorder.events,
             (QStringList{QStringLiteral("will install 0.2.0"), QStringLiteral("postpone 0.2.0"),
                          QStringLiteral("finish")}));
    QVERIFY(readFile(prefix + QStringLiteral("/bin/larkferry")).contains("0.2.0"));
    QCOMPARE(quits, 1);
    // The new program starts only once this stand-in for the old one has ended.
    QCOMPARE(waitedProcess->state(), QProcess::Running);
    QTest::qWait(300);
    QVERIFY(!QFile::exists(ranLog));
    QVERIFY(waitedProcess->waitForFinished(10'000));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(ranLog), QByteArray("0.2.0 --after-update\n"), 10'000);
    // Only the installation is left: the download and the old tree are gone.
    QCOMPARE(QDir(path(QStringLiteral("opt")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("larkferry")});
    QVERIFY(updater->canCheckForUpdates());
    QStringList lines;
    for (const auto& arguments : log) {
      lines << arguments.at(0).toString();
    }
    QVERIFY2(lines.last().startsWith(QStringLiteral("Installed Larkferry 0.2.0 in ")),
             qPrintable(lines.join(QLatin1Char('\n'))));
  }

  void aPostponedRelaunchReplacesNothingUntilItGoesAhead() {
    publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), releaseKey);
    Recorder recorder;
    recorder.postpone = true;
    auto updater = updaterFor(recorder, prefix + QStringLiteral("/bin/larkferry"));
    runCheck(*updater, recorder);
    updater->confirmInstallation(true);
    QVERIFY(recorder.held);
    QCOMPARE(readFile(prefix + QStringLiteral("/bin/larkferry")), installedProgram);
    QCOMPARE(quits, 0);
    recorder.held();
    QVERIFY(readFile(prefix + QStringLiteral("/bin/larkferry")).contains("0.2.0"));
    QCOMPARE(quits, 1);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(ranLog), QByteArray("0.2.0 --after-update\n"), 10'000);
  }

  // "Later": the download goes, nothing is installed or paused, and the next
  // check offers the release again.
  void laterInstallsNothingAndTheNextCheckAsksAgain() {
    publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), releaseKey);
    Recorder recorder;
    auto updater = updaterFor(recorder, prefix + QStringLiteral("/bin/larkferry"));
    QSignalSpy log(updater.get(), &UpdateFramework::logMessage);
    runCheck(*updater, recorder);
    QCOMPARE(updater->status().phase, UpdatePhase::readyToInstall);
    updater->confirmInstallation(false);
    QCOMPARE(recorder.events, QStringList{QStringLiteral("finish")});
    QCOMPARE(updater->status().phase, UpdatePhase::available);
    QCOMPARE(updater->notice(), QStringLiteral("Larkferry 0.2.0 is available."));
    QVERIFY(log.last().at(0).toString().startsWith(
        QStringLiteral("Larkferry 0.2.0 was not installed; ")));
    expectUntouched();
    // A second answer, or one in another phase, does nothing.
    updater->confirmInstallation(true);
    expectUntouched();
    recorder.events.clear();
    runCheck(*updater, recorder);
    QCOMPARE(updater->status().phase, UpdatePhase::readyToInstall);
    updater->confirmInstallation(false);
    expectUntouched();
  }

  void refusals_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("bad signature") << "other key"
                                   << "The signature of the Larkferry 0.2.0 download does not "
                                      "match the update key; it is not installed.";
    QTest::newRow("downgrade offered") << "older"
                                       << "The update feed offers Larkferry 0.0.9, older than the "
                                          "installed 0.1.0; a downgrade is never installed.";
    QTest::newRow("old release under a new number")
        << "relabelled"
        << "The archive of Larkferry 0.3.0 holds version 0.0.9 instead.";
    QTest::newRow("truncated download") << "truncated"
                                        << "The download of Larkferry 0.2.0 is incomplete: ";
    QTest::newRow("feed not JSON") << "broken feed"
                                   << "The update feed at http://127.0.0.1:";
    QTest::newRow("folder shared with other programs")
        << "shared prefix"
        << "also holds files that are not Larkferry's, such as bin/other.";
  }
  void refusals() {
    QFETCH(QString, setup);
    QFETCH(QString, sentence);
    if (setup == QLatin1String("other key")) {
      publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), KeyPair::generate());
    } else if (setup == QLatin1String("older")) {
      publish(QStringLiteral("0.0.9"), QStringLiteral("0.0.9"), releaseKey);
    } else if (setup == QLatin1String("relabelled")) {
      publish(QStringLiteral("0.3.0"), QStringLiteral("0.0.9"), releaseKey);
    } else if (setup == QLatin1String("truncated")) {
      publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), releaseKey);
      server->truncated << QStringLiteral("larkferry-0.2.0.tar.gz");
    } else if (setup == QLatin1String("broken feed")) {
      publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), releaseKey);
      QByteArray feed = readFile(www + QStringLiteral("/feed.json"));
      QVERIFY(writeFile(www + QStringLiteral("/feed.json"), feed.left(feed.size() - 4)));
    } else if (setup == QLatin1String("shared prefix")) {
      publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), releaseKey);
      QVERIFY(writeFile(prefix + QStringLiteral("/bin/other"), "another program"));
    }
    Recorder recorder;
    auto updater = updaterFor(recorder, prefix + QStringLiteral("/bin/larkferry"));
    runCheck(*updater, recorder);
    QCOMPARE(recorder.events, (QStringList{QStringLiteral("abort"), QStringLiteral("finish")}));
    QVERIFY2(recorder.aborts.first().contains(sentence), qPrintable(recorder.aborts.first()));
    QCOMPARE(updater->notice(), recorder.aborts.first());
    QCOMPARE(updater->status().phase, UpdatePhase::failed);
    if (setup == QLatin1String("shared prefix")) {
      QVERIFY(!server->requests.contains(QStringLiteral("larkferry-0.2.0.tar.gz")));
      QVERIFY(QFile::remove(prefix + QStringLiteral("/bin/other")));
    }
    expectUntouched();
    QVERIFY(updater->canCheckForUpdates());
  }

  // What an update stopped midway leaves beside the installation goes at the
  // next start; a link planted under such a name goes nowhere else.
  void leftoversGoWithoutFollowingALink() {
    const QString leftover = path(QStringLiteral("opt/.larkferry-update-Ab12Cd"));
    QVERIFY(writeFile(leftover + QStringLiteral("/release/bin/larkferry"), "half unpacked"));
    const QString victim = path(QStringLiteral("victim"));
    QVERIFY(writeFile(victim + QStringLiteral("/keep.txt"), "the user's"));
    QVERIFY(writeFile(victim + QStringLiteral("/inner/also.txt"), "the user's"));
    const QString planted = path(QStringLiteral("opt/.larkferry-update-planted"));
    QVERIFY(QFile::link(victim, planted));
    Recorder recorder;
    auto updater = updaterFor(recorder, prefix + QStringLiteral("/bin/larkferry"));
    QVERIFY(!QFileInfo::exists(leftover));
    QCOMPARE(readFile(victim + QStringLiteral("/keep.txt")), QByteArray("the user's"));
    QCOMPARE(readFile(victim + QStringLiteral("/inner/also.txt")), QByteArray("the user's"));
    QVERIFY(QFileInfo(planted).isSymLink());
  }

  // The feed is unsigned: the length it gives is believed only as a whole
  // number of bytes up to the most an update may have, and never followed
  // beyond that, whatever the server sends.
  void lengthsTheUpdaterRefuses_data() {
    QTest::addColumn<QByteArray>("length");
    QTest::newRow("more than an update may have") << QByteArray("1e12");
    QTest::newRow("beyond any file size") << QByteArray("1e300");
    QTest::newRow("beyond a 64-bit count") << QByteArray("18446744073709551616");
    QTest::newRow("negative") << QByteArray("-4096");
    QTest::newRow("not whole") << QByteArray("4096.5");
    QTest::newRow("zero") << QByteArray("0");
    QTest::newRow("not a number") << QByteArray("\"4096\"");
  }
  void lengthsTheUpdaterRefuses() {
    QFETCH(QByteArray, length);
    const QByteArray feed =
        "{\"releases\": [{\"version\": \"0.2.0\", \"url\": \"a.tar.gz\", "
        "\"ed25519\": \"" +
        QByteArray(64, 'x').toBase64() + "\", \"length\": " + length + "}]}";
    try {
      const FeedRelease release =
          newestRelease(feed, QUrl(QStringLiteral("http://127.0.0.1/feed.json")));
      QFAIL(qPrintable(QStringLiteral("taken with length %1").arg(release.length)));
    } catch (const UpdateError& error) {
      QVERIFY2(error.sentence().contains(QStringLiteral("lists no release")),
               qPrintable(error.sentence()));
    }
  }

  void aDownloadLongerThanTheFeedSaysIsStopped() {
    publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), releaseKey);
    QJsonObject feed =
        QJsonDocument::fromJson(readFile(www + QStringLiteral("/feed.json"))).object();
    QJsonArray releases = feed.value(QStringLiteral("releases")).toArray();
    QJsonObject entry = releases.at(0).toObject();
    entry[QStringLiteral("length")] = entry.value(QStringLiteral("length")).toInteger() / 2;
    releases[0] = entry;
    feed[QStringLiteral("releases")] = releases;
    QVERIFY(writeFile(www + QStringLiteral("/feed.json"), QJsonDocument(feed).toJson()));
    Recorder recorder;
    auto updater = updaterFor(recorder, prefix + QStringLiteral("/bin/larkferry"));
    runCheck(*updater, recorder);
    QCOMPARE(recorder.events, (QStringList{QStringLiteral("abort"), QStringLiteral("finish")}));
    QVERIFY2(recorder.aborts.first().contains(QStringLiteral("is longer than the")),
             qPrintable(recorder.aborts.first()));
    expectUntouched();
  }

  // The executable's place under /usr/bin is enough to count as package-managed. The updater still
  // reads the feed and reports the newer version, but the request list shows that it never fetches
  // the archive.
  void aPackageManagedInstallationOnlyReports() {
    publish(QStringLiteral("0.2.0"), QStringLiteral("0.2.0"), releaseKey);
    Recorder recorder;
    auto updater = updaterFor(recorder, QStringLiteral("/usr/bin/larkferry"));
    QVERIFY(updater->managedByPackageManager());
    QCOMPARE(updater->notice(), QStringLiteral("Updates are installed with the package manager."));
    runCheck(*updater, recorder);
    QCOMPARE(recorder.events, QStringList{QStringLiteral("finish")});
    QCOMPARE(updater->notice(),
             QStringLiteral("Larkferry 0.2.0 is available. Install it with the package manager."));
    QCOMPARE(server->requests, QStringList{QStringLiteral("feed.json")});
  }

  void theSameVersionIsUpToDate() {
    publish(QStringLiteral("0.1.0"), QStringLiteral("0.1.0"), releaseKey);
    Recorder recorder;
    auto updater = updaterFor(recorder, prefix + QStringLiteral("/bin/larkferry"));
    const auto phases = phasesOf(*updater);
    runCheck(*updater, recorder);
    QCOMPARE(*phases, (QList<UpdatePhase>{UpdatePhase::checking, UpdatePhase::upToDate}));
    QCOMPARE(recorder.events, QStringList{QStringLiteral("finish")});
    QCOMPARE(updater->notice(), QStringLiteral("Larkferry 0.1.0 is up to date."));
    expectUntouched();
  }

  // With no feed address set, starting and checking must both do nothing: no signal, no delegate
  // call, not even a "finish".
  void withoutAFeedNothingCanBeChecked() {
    FeedUpdaterConfiguration configuration;
    configuration.executablePath = prefix + QStringLiteral("/bin/larkferry");
    FeedUpdater updater(configuration);
    Recorder recorder;
    updater.setDelegate(&recorder);
    QSignalSpy changes(&updater, &UpdateFramework::canCheckForUpdatesChanged);
    updater.startUpdater();
    updater.checkForUpdates();
    QVERIFY(!updater.canCheckForUpdates());
    QCOMPARE(changes.count(), 0);
    QVERIFY(recorder.events.isEmpty());
  }

  // The feed comes from the one settings file, as QSettings writes and reads it.
  void theFeedIsTheSettingsFilesOrTheBuiltIn_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("feed");
    const QString builtIn = QStringLiteral("https://example.org/larkferry/feed.json");
    QTest::newRow("named") << QByteArray("[General]\nUpdateFeedURL=http://127.0.0.1:8123/f.json\n")
                           << "http://127.0.0.1:8123/f.json";
    QTest::newRow("spaced and quoted")
        << QByteArray("[General]\nUpdateFeedURL = \"http://127.0.0.1:8123/f.json\"\n")
        << "http://127.0.0.1:8123/f.json";
    QTest::newRow("empty: no updates") << QByteArray("[General]\nUpdateFeedURL=\n") << "";
    QTest::newRow("absent") << QByteArray("[General]\nDownloadsWaitMinutes=5\n") << builtIn;
    QTest::newRow("no file") << QByteArray() << builtIn;
  }
  void theFeedIsTheSettingsFilesOrTheBuiltIn() {
    QFETCH(QByteArray, file);
    QFETCH(QString, feed);
    const QString settings = path(QStringLiteral("config/Larkferry/Larkferry.conf"));
    if (!file.isEmpty()) {
      QVERIFY(writeFile(settings, file));
    }
    QCOMPARE(configuredFeedUrl(settings, QStringLiteral("https://example.org/larkferry/feed.json")),
             QUrl(feed));
  }

  // The expected results are exactly 1, 0 and -1, not just a sign. As text "0.10.0" would sort
  // before "0.9.0"; by number 10 is greater than 9.
  void versionsCompareByNumber_data() {
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<int>("order");
    QTest::newRow("tenth after ninth") << "0.10.0"
                                       << "0.9.0" << 1;
    QTest::newRow("missing part is zero") << "1.2"
                                          << "1.2.0" << 0;
    QTest::newRow("older") << "0.0.9"
                           << "0.1.0" << -1;
  }
  void versionsCompareByNumber() {
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(int, order);
    // The dereferences need both texts to parse, so a new row must hold valid versions.
    QCOMPARE(compareVersions(*parseVersion(left), *parseVersion(right)), order);
  }

  void versionsThatAreNotNumbers() {
    // In turn: no text, a letter as a part, a minus sign, an empty part, a leading letter and a
    // suffix. Each must give no version at all rather than a partly read one.
    for (const char* text : {"", "1.x", "-1.0", "1..2", "v1.0", "1.0-beta"}) {
      QVERIFY2(!parseVersion(QString::fromLatin1(text)), text);
    }
  }
};

}  // namespace larkferry

// Provides the event loop that the server, the downloads and the timed waits run on, without
// needing a display.
QTEST_GUILESS_MAIN(larkferry::FeedUpdaterTest)
#include "feed_updater_test.moc"
