// SPDX-License-Identifier: GPL-3.0-or-later
// The window of "Check for Updates…", offscreen: it comes to the front with
// the check, shows every phase of the updater, and asks before a release is
// installed. Over a scripted update framework, and once over the real feed
// updater reading a feed served on 127.0.0.1.

#include "ui/update_window.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>

#include "app/update/app_updater.h"
#include "app/update/feed_updater.h"
#include "ui/ui_test_support.h"

namespace larkferry {
namespace {

using UpdatePhase = UpdateStatus::Phase;

// The model as the updater sees it, always idle.
class IdleModel : public UpdatableModel {
 public:
  bool busy() const override { return false; }
  QMetaObject::Connection observeBusy(QObject*, std::function<void(bool)>) override { return {}; }
  void pauseForUpdate() override { ++pauses; }
  void resumeAfterUpdate() override {}
  void append(const QString& message) override { log << message; }
  int pauses = 0;
  QStringList log;
};

// An update framework whose status the test sets, recording the answers.
class ScriptedFramework : public UpdateFramework {
  Q_OBJECT
 public:
  void startUpdater() override {}
  void checkForUpdates() override { ++checks; }
  bool canCheckForUpdates() const override { return true; }
  bool managedByPackageManager() const override { return false; }
  UpdateStatus status() const override { return status_; }
  void confirmInstallation(bool install) override { answers << install; }

  void set(UpdatePhase phase, const QString& text, int percent = -1) {
    status_ = UpdateStatus{phase, QStringLiteral("0.2.0"), percent, text};
    emit statusChanged();
  }

  int checks = 0;
  QList<bool> answers;

 private:
  UpdateStatus status_;
};

// Serves one feed document to every request, HTTP/1.0.
class FeedServer : public QObject {
 public:
  explicit FeedServer(QByteArray feed) : feed_(std::move(feed)) {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          request_ += socket->readAll();
          if (!request_.contains("\r\n\r\n"))
            return;
          request_.clear();
          socket->write("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(feed_.size()) +
                        "\r\n\r\n" + feed_);
          socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
    server_.listen(QHostAddress::LocalHost);
  }
  QUrl url() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(server_.serverPort()));
  }

 private:
  QByteArray feed_;
  QByteArray request_;
  QTcpServer server_;
};

}  // namespace

class UpdateWindowTest : public QObject {
  Q_OBJECT

 private:
  IdleModel model;
  ScriptedFramework* framework = nullptr;
  std::unique_ptr<AppUpdater> updater;
  std::unique_ptr<ui::UpdateWindow> window;

  bool shows(const QString& text) const { return window->statusLabel()->text() == text; }
  bool asks() const {
    return window->installButton()->isVisible() && window->laterButton()->isVisible() &&
           !window->closeButton()->isVisible();
  }

 private slots:
  void init() {
    model = IdleModel();
    updater = std::make_unique<AppUpdater>(model, [this] {
      auto made = std::make_unique<ScriptedFramework>();
      framework = made.get();
      return made;
    });
    updater->start();
    window = std::make_unique<ui::UpdateWindow>(*updater);
  }
  void cleanup() {
    window.reset();
    updater.reset();
  }

  void theCheckComesToTheFrontAndShowsEachPhase() {
    QVERIFY(!window->isVisible());
    window->checkNow();
    QCOMPARE(framework->checks, 1);
    QVERIFY(window->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));

    framework->set(UpdatePhase::checking, QStringLiteral("Checking for updates…"));
    QVERIFY(shows(QStringLiteral("Checking for updates…")));
    QVERIFY(window->progressBar()->isVisible());
    QCOMPARE(window->progressBar()->maximum(), 0);  // busy, no measure yet

    framework->set(UpdatePhase::downloading, QStringLiteral("Downloading Larkferry 0.2.0… 42%"),
                   42);
    QVERIFY(shows(QStringLiteral("Downloading Larkferry 0.2.0… 42%")));
    QCOMPARE(window->progressBar()->maximum(), 100);
    QCOMPARE(window->progressBar()->value(), 42);
    QVERIFY(window->closeButton()->isVisible());
    QVERIFY(!window->installButton()->isVisible());
    test::saveScreenshot(*window, QStringLiteral("update-downloading"));

    const QString failure = QStringLiteral(
        "The signature of the Larkferry 0.2.0 download does not match the update key; it is not "
        "installed.");
    framework->set(UpdatePhase::failed, failure);
    QVERIFY(shows(failure));
    QVERIFY(!window->progressBar()->isVisible());

    framework->set(UpdatePhase::upToDate, QStringLiteral("Larkferry 0.1.0 is up to date."));
    QVERIFY(shows(QStringLiteral("Larkferry 0.1.0 is up to date.")));
    QVERIFY(!window->progressBar()->isVisible());
    window->closeButton()->click();
    QVERIFY(!window->isVisible());
  }

  // The question comes to the front even with the window closed, and each
  // way out of it is an answer; nothing is paused before the answer.
  void aReadyReleaseAsksFirst_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("install");
    QTest::newRow("Install and Relaunch") << "install" << true;
    QTest::newRow("Later") << "later" << false;
    QTest::newRow("closing the window") << "close" << false;
  }
  void aReadyReleaseAsksFirst() {
    QFETCH(QString, answer);
    QFETCH(bool, install);
    window->checkNow();
    window->close();
    QVERIFY(!window->isVisible());
    framework->set(UpdatePhase::readyToInstall,
                   QStringLiteral("Larkferry 0.2.0 is downloaded and verified. Install it now? "
                                  "Larkferry relaunches once no transfer runs."));
    QVERIFY(window->isVisible());
    QVERIFY(asks());
    QVERIFY(window->installButton()->isDefault());
    QCOMPARE(model.pauses, 0);
    QVERIFY(framework->answers.isEmpty());
    test::saveScreenshot(*window, QStringLiteral("update-ready"));
    if (answer == QLatin1String("install"))
      window->installButton()->click();
    else if (answer == QLatin1String("later"))
      window->laterButton()->click();
    else
      window->close();
    QCOMPARE(framework->answers, QList<bool>{install});
    QCOMPARE(window->isVisible(), install);
  }

  // The real updater against a feed on loopback that offers the version
  // running: the window ends on "up to date".
  void aRealCheckOfALoopbackFeedIsUpToDate() {
    const QByteArray signature = QByteArray(64, 's').toBase64();
    FeedServer server(
        "{\"releases\": [{\"version\": \"0.1.0\", \"url\": \"larkferry-0.1.0.tar.gz\", "
        "\"length\": 1000, \"ed25519\": \"" +
        signature + "\"}]}");
    IdleModel realModel;
    AppUpdater real(realModel, [&server] {
      FeedUpdaterConfiguration configuration;
      configuration.feedUrl = server.url();
      configuration.currentVersion = QStringLiteral("0.1.0");
      configuration.executablePath = QCoreApplication::applicationFilePath();
      configuration.firstCheck = std::chrono::hours(1);
      return std::make_unique<FeedUpdater>(configuration);
    });
    real.start();
    ui::UpdateWindow shown(real);
    shown.checkNow();
    QVERIFY(shown.isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(shown.statusLabel()->text(),
                              QStringLiteral("Larkferry 0.1.0 is up to date."), 20'000);
    QVERIFY(!shown.progressBar()->isVisible());
    QVERIFY(shown.closeButton()->isVisible());
    QVERIFY(real.canCheck());
  }
};

}  // namespace larkferry

QTEST_MAIN(larkferry::UpdateWindowTest)
#include "update_window_test.moc"
