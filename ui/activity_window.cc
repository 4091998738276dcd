// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/activity_window.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/elided_label.h"
#include "ui/icon_painter.h"

namespace larkferry::ui {
namespace {

// Logical pixels. render() multiplies this by the device pixel ratio: at a ratio of 1.5 it draws a
// 60-pixel image and still fills 40 logical pixels.
constexpr int kSymbolSize = 40;
// Progress bars count in thousandths: the byte counts overflow an int.
constexpr int kBarSteps = 1000;

QLabel* label(QWidget* parent, const char* objectName) {
  auto* l = new QLabel(parent);
  l->setObjectName(QLatin1String(objectName));
  return l;
}

QLabel* caption(QWidget* parent, const char* objectName, bool secondary) {
  QLabel* l = label(parent, objectName);
  QFont f = l->font();
  f.setPointSizeF(f.pointSizeF() * 0.9);
  l->setFont(f);
  if (secondary)
    l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

// A push button that stands for `action`: it triggers it and follows its
// enabled state, so menu and window never disagree.
QPushButton* buttonFor(QAction* action, const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // The first six characters of the action's object name give way to "button", so a name like
  // actionRefresh would become buttonRefresh. Action names must keep a six-letter prefix for this
  // to work.
  button->setObjectName(QStringLiteral("button") + action->objectName().mid(6));
  // The changed signal reports later changes only, so the state at creation has to be copied by
  // hand.
  button->setEnabled(action->isEnabled());
  QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
  // The button is the connection's context object: when the window is destroyed the connection
  // goes with it, and an action that lives on cannot reach a deleted button.
  QObject::connect(action, &QAction::changed, button,
                   [button, action] { button->setEnabled(action->isEnabled()); });
  return button;
}

QString indicatorName(TransferIndicator indicator) {
  switch (indicator) {
    case TransferIndicator::connected:
      return QStringLiteral("Indicator: connected, green drive with a wireless mark");
    case TransferIndicator::transferring:
      return QStringLiteral("Indicator: transferring, green arrow");
    case TransferIndicator::attention:
      return QStringLiteral("Indicator: attention, yellow drive with a warning triangle");
    case TransferIndicator::disconnected:
      return QStringLiteral("Indicator: disconnected, red drive with a cross");
    case TransferIndicator::paused:
      return QStringLiteral("Indicator: paused, grey drive with pause bars");
  }
  return {};
}

void setText(QLabel* l, const QString& text) {
  if (l->text() == text)
    return;
  l->setText(text);
  l->setAccessibleName(text);
}

}  // namespace

ActivityWindow::ActivityWindow(Actions& actions, QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("activityWindow"));
  setWindowTitle(QStringLiteral("Larkferry — Downloads & Activity"));
  setAccessibleName(windowTitle());
  resize(kWidth, kHeight);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The tray menu's commands, for a desktop without a tray.
  auto* bar = new QMenuBar(this);
  bar->setObjectName(QStringLiteral("menuBar"));
  QMenu* commands = bar->addMenu(QStringLiteral("Larkferry"));
  commands->setObjectName(QStringLiteral("menuLarkferry"));
  buildMenu(*commands, actions, false);
  outer->setMenuBar(bar);
  addAction(actions.quit);

  auto* content = new QVBoxLayout;
  content->setContentsMargins(22, 16, 22, 16);
  content->setSpacing(8);
  outer->addLayout(content);

  // Header: the symbol, the slogan and the status, Refresh.
  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  indicator_ = label(this, "indicatorSymbol");
  indicator_->setFixedSize(kSymbolSize, kSymbolSize);
  header->addWidget(indicator_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  QLabel* slogan = label(this, "sloganLabel");
  QFont big = slogan->font();
  big.setPointSizeF(big.pointSizeF() * 1.45);
  big.setBold(true);
  slogan->setFont(big);
  setText(slogan, QStringLiteral("More room on your computer."));
  titles->addWidget(slogan);
  status_ = label(this, "statusLabel");
  status_->setForegroundRole(QPalette::PlaceholderText);
  status_->setWordWrap(true);
  titles->addWidget(status_);
  header->addLayout(titles, 1);
  header->addWidget(buttonFor(actions.refresh, QStringLiteral("Refresh"), this));
  content->addLayout(header);

  counts_ = label(this, "countsLabel");
  content->addWidget(counts_);
  // The NAS folder, or where the window asks for one, the button to choose it.
  auto* folderRow = new QHBoxLayout;
  folder_ = new ElidedLabel(this);
  folder_->setObjectName(QStringLiteral("folderLabel"));
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fixed.setPointSizeF(fixed.pointSizeF() * 0.9);
  folder_->setFont(fixed);
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  folderRow->addWidget(folder_, 1);
  choose_ = buttonFor(actions.chooseFolder, QStringLiteral("Choose NAS Folder…"), this);
  choose_->hide();
  folderRow->addWidget(choose_);
  content->addLayout(folderRow);

  auto* controls = new QHBoxLayout;
  auto* automatic = new QCheckBox(QStringLiteral("Automatic Transfers"), this);
  automatic->setObjectName(QStringLiteral("automaticCheckBox"));
  connect(automatic, &QCheckBox::clicked, actions.automatic, &QAction::trigger);
  connect(actions.automatic, &QAction::changed, automatic,
          [automatic, a = actions.automatic] { automatic->setChecked(a->isChecked()); });
  automatic->setChecked(actions.automatic->isChecked());
  controls->addWidget(automatic);
  controls->addStretch(1);
  controls->addWidget(buttonFor(actions.timing, QStringLiteral("Timing…"), this));
  controls->addWidget(buttonFor(actions.moveNow, QStringLiteral("Move Now…"), this));
  content->addLayout(controls);

  timing_ = caption(this, "timingLabel", true);
  timing_->setWordWrap(true);
  content->addWidget(timing_);

  // Present only while busy: what the pass does, and the item in hand.
  progressRow_ = new QWidget(this);
  progressRow_->setObjectName(QStringLiteral("progressRow"));
  auto* progress = new QGridLayout(progressRow_);
  progress->setContentsMargins(0, 0, 0, 0);
  progressBar_ = new QProgressBar(progressRow_);
  progressBar_->setObjectName(QStringLiteral("progressBar"));
  progressBar_->setAccessibleName(QStringLiteral("Transfer progress"));
  progressBar_->setTextVisible(false);
  progressBar_->setFixedWidth(160);
  progressText_ = label(progressRow_, "progressLabel");
  progressDetail_ = caption(progressRow_, "progressDetailLabel", true);
  progressDetail_->setWordWrap(true);
  progress->addWidget(progressBar_, 0, 0);
  progress->addWidget(progressText_, 0, 1);
  progress->addWidget(progressDetail_, 1, 1);
  progress->addWidget(buttonFor(actions.stopTransfer, QStringLiteral("Stop This Transfer"), this),
                      0, 2, 2, 1, Qt::AlignVCenter);
  progress->setColumnStretch(1, 1);
  progressRow_->hide();
  content->addWidget(progressRow_);

  lastResult_ = caption(this, "lastResultLabel", false);
  lastResult_->setWordWrap(true);
  content->addWidget(lastResult_);

  QLabel* itemsHeader = label(this, "itemsHeader");
  QFont headline = itemsHeader->font();
  headline.setBold(true);
  itemsHeader->setFont(headline);
  setText(itemsHeader, QStringLiteral("In Downloads"));
  content->addWidget(itemsHeader);
  items_ = new QListWidget(this);
  items_->setObjectName(QStringLiteral("itemList"));
  items_->setAccessibleName(QStringLiteral("Items in Downloads"));
  items_->setSelectionMode(QAbstractItemView::NoSelection);
  // In the Tab order, so that the rows can be read and scrolled from the
  // keyboard; nothing is selected.
  items_->setFocusPolicy(Qt::StrongFocus);
  items_->setMaximumHeight(96);
  // Two rows at the smallest, the room going to the log.
  items_->setMinimumHeight(2 * QFontMetrics(items_->font()).lineSpacing() +
                           4 * items_->frameWidth() + 4);
  content->addWidget(items_);

  auto* logHeader = new QHBoxLayout;
  QLabel* activityHeader = label(this, "activityHeader");
  activityHeader->setFont(headline);
  setText(activityHeader, QStringLiteral("Activity"));
  logHeader->addWidget(activityHeader);
  logHeader->addStretch(1);
  logHeader->addWidget(buttonFor(actions.copyLog, QStringLiteral("Copy Log"), this));
  content->addLayout(logHeader);

  log_ = new QPlainTextEdit(this);
  log_->setObjectName(QStringLiteral("logArea"));
  log_->setAccessibleName(QStringLiteral("Activity log"));
  log_->setReadOnly(true);
  log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_->document()->setDocumentMargin(12);
  // However small the window is made, the log keeps a readable height.
  log_->setMinimumHeight(kLogLines * QFontMetrics(log_->font()).lineSpacing() + 2 * 12 +
                         2 * log_->frameWidth());
  content->addWidget(log_, 1);

  QLabel* footer = caption(this, "footerLabel", true);
  footer->setWordWrap(true);
  // The window's smallest size counts no wrapped lines: the two the
  // footer takes at that width are asked for here.
  footer->setMinimumHeight(2 * QFontMetrics(footer->font()).lineSpacing());
  setText(footer, QStringLiteral(
                      "Verified NAS copies free local space. Downloads remains a normal folder on "
                      "this computer."));
  content->addWidget(footer);

  render(ViewState(), Instant::now());
}

void ActivityWindow::render(const ViewState& state, Instant now) {
  if (indicatorState_ != static_cast<int>(state.indicator)) {
    indicatorState_ = static_cast<int>(state.indicator);
    const qreal ratio = devicePixelRatioF();
    QPixmap symbol = QPixmap::fromImage(
        indicatorImage(state.indicator, static_cast<int>(std::lround(kSymbolSize * ratio))));
    symbol.setDevicePixelRatio(ratio);
    indicator_->setPixmap(symbol);
    indicator_->setAccessibleName(indicatorName(state.indicator));
  }
  setText(status_, state.statusMessage);
  setText(counts_, countsLine(state));
  folder_->setFullText(folderLine(state));
  choose_->setVisible(!(state.status && state.status->destination));
  setText(timing_, timingLine(state));

  progressRow_->setVisible(state.busy);
  setText(progressText_, progressLine(state));
  const QString detail = progressDetail(state);
  setText(progressDetail_, detail);
  progressDetail_->setVisible(!detail.isEmpty());
  if (state.progress && state.progress->total > 0) {
    progressBar_->setRange(0, kBarSteps);
    progressBar_->setValue(static_cast<int>(std::clamp<double>(
        kBarSteps * double(state.progress->done) / double(state.progress->total), 0, kBarSteps)));
  } else {
    progressBar_->setRange(0, 0);  // indeterminate
  }
  setText(lastResult_, state.lastResult);

  QStringList rows;
  for (const ItemState& item : state.items)
    rows.append(itemLine(item, state, now));
  if (rows.isEmpty())
    rows.append(QStringLiteral("Nothing in Downloads."));
  bool same = items_->count() == rows.size();
  for (int i = 0; same && i < rows.size(); ++i)
    same = items_->item(i)->text() == rows[i];
  if (!same) {
    items_->clear();
    for (const QString& row : rows) {
      auto* item = new QListWidgetItem(row, items_);
      item->setData(Qt::AccessibleTextRole, row);
    }
  }

  const QString log = logText(state.activity);
  if (log_->toPlainText() != log) {
    // The newest line stays in view, unless the user scrolled back to read.
    QScrollBar* scroll = log_->verticalScrollBar();
    const bool atEnd = scroll->value() == scroll->maximum();
    const int kept = scroll->value();
    log_->setPlainText(log);
    if (atEnd) {
      scrollLogToEnd();
    } else {
      scroll->setValue(kept);
    }
  }
}

void ActivityWindow::scrollLogToEnd() {
  log_->moveCursor(QTextCursor::End);
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void ActivityWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Opened, the window shows the newest line; the layout has given the log
  // its height only now.
  scrollLogToEnd();
}

}  // namespace larkferry::ui
