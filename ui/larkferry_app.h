// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The application's desktop side: it owns the commands, the tray icon and its
// menu, the activity window and the timing windows, routes every command to
// the model, and guards every way of quitting. It reads the model's
// properties and calls its operations, nothing else.

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "app/quit_rule.h"
#include "app/transfer_model.h"
#include "ui/actions.h"
#include "ui/activity_window.h"
#include "ui/icon_painter.h"
#include "ui/rules_window.h"
#include "ui/timing_window.h"
#include "ui/view_state.h"

class QMenu;

namespace larkferry::ui {

// What the application needs of the updater (AppUpdater in the program, a
// stand-in in tests).
struct UpdaterSeams {
  std::function<bool()> canCheck;
  std::function<bool()> installing;
  std::function<void(std::function<void()>)> finishWhenIdle;
  std::function<void()> check;
};

class LarkferryApp : public QObject {
  Q_OBJECT

 public:
  LarkferryApp(TransferModel& model, UpdaterSeams updater, QObject* parent = nullptr);
  ~LarkferryApp() override;

  // Fills the model's desktop seams and shows the tray icon. Without a tray
  // host the activity window opens whenever the user has something to do
  // (needsUser); otherwise launching the application again shows it. A tray
  // that appears later gets the icon.
  void install();

  // The commands.
  void showActivity();
  void showSettings();
  void moveNow();
  void chooseDestination();
  void showRules();
  void help();
  void openLocal();
  void openNAS();
  void copyLog();
  void openLoginItems();
  QuitStep requestQuit(QuitSource source);

  // Whether `state` asks something of the user: without a tray, the window
  // then opens by itself.
  static bool needsUser(const ViewState& state);

  // Re-evaluates the menu, the icon and the windows; called on every change
  // of the model or the updater.
  void update();

  const ViewState& viewState() const { return state_; }
  Actions& actions() { return *actions_; }
  QMenu& trayMenu() { return *menu_; }
  QSystemTrayIcon& trayIcon() { return *tray_; }
  QString trayToolTip() const;
  // Nothing until the first showActivity().
  ActivityWindow* activityWindow() const { return activity_; }
  // The latest timing window, until it closes.
  TimingWindow* timingWindow() const { return timing_; }
  // Nothing until the first showRules().
  RulesWindow* rulesWindow() const { return rules_; }
  QuitRule& quitRule() { return *rule_; }
  // What a decided quit does; by default it ends the event loop with 0.
  void setQuitAction(std::function<void()> action) { quitAction_ = std::move(action); }

 signals:
  void viewUpdated();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void connectActions();
  void whenIdle(std::function<void()> action);
  QuitCircumstances quitCircumstances() const;
  void quitNow();
  QIcon trayIconFor(TransferIndicator indicator, IconStyle style) const;

  TransferModel& model_;
  UpdaterSeams updater_;
  ViewState state_;
  Actions* actions_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_;
  QString trayIcon_;  // the name of the icon shown
  // The tray is a StatusNotifierItem host's, which draws an icon by its name.
  bool trayTakesNames_ = false;
  bool installed_ = false;
  bool shownForUser_ = false;
  QPointer<ActivityWindow> activity_;
  QPointer<TimingWindow> timing_;
  QPointer<RulesWindow> rules_;
  std::vector<std::string> itemNames_;  // of the latest view, for the rules' matches
  QuitRule* rule_;
  std::function<void()> quitAction_;
};

// The help alert's two texts.
QString helpTitle();
QString helpText();

}  // namespace larkferry::ui
