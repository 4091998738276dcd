// SPDX-License-Identifier: GPL-3.0-or-later
// larkferry-render-icons OUTDIR: the desktop icon set from the program's own
// icon code, so the menu, the launcher and the tray show one drawing. Writes
// into OUTDIR/hicolor, for the sizes the hicolor theme has from 16 to 256:
//   {N}x{N}/apps/larkferry.png and scalable/apps/larkferry.svg, the application;
//   {N}x{N}/status/larkferry-STATE.png and scalable/status/larkferry-STATE.svg,
//   each state of the tray icon; scalable/status/larkferry-STATE-symbolic.svg,
//   its single-colour form.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "ui/icon_painter.h"

namespace {

using larkferry::TransferIndicator;
using larkferry::ui::IconStyle;

bool writeText(const QString& folder, const QString& name, const QString& text) {
  QFile file(folder + QLatin1Char('/') + name);
  if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(text.toUtf8()) < 0 || !file.flush()) {
    std::fprintf(stderr, "larkferry-render-icons: cannot write %s\n", qPrintable(file.fileName()));
    return false;
  }
  return true;
}

bool writeImage(const QString& folder, const QString& name, const QImage& image, int size) {
  if (!QDir().mkpath(folder) || image.size() != QSize(size, size) ||
      !image.save(folder + QLatin1Char('/') + name, "PNG")) {
    std::fprintf(stderr, "larkferry-render-icons: cannot write the %d px %s in %s\n", size,
                 qPrintable(name), qPrintable(folder));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: larkferry-render-icons OUTDIR\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  namespace ui = larkferry::ui;
  const QString out = QFile::decodeName(argv[1]) + QStringLiteral("/hicolor");
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString folder = QStringLiteral("%1/%2x%2/").arg(out).arg(size);
    if (!writeImage(folder + QStringLiteral("apps"), QStringLiteral("larkferry.png"),
                    ui::indicatorImage(TransferIndicator::connected, size), size))
      return 1;
    for (const TransferIndicator indicator : ui::kIndicators) {
      if (!writeImage(folder + QStringLiteral("status"),
                      ui::indicatorIconName(indicator) + QStringLiteral(".png"),
                      ui::indicatorImage(indicator, size), size))
        return 1;
    }
  }
  if (!writeText(out + QStringLiteral("/scalable/apps"), QStringLiteral("larkferry.svg"),
                 ui::driveSymbolSvg()))
    return 1;
  for (const TransferIndicator indicator : ui::kIndicators) {
    for (const IconStyle style : {IconStyle::colour, IconStyle::symbolic}) {
      if (!writeText(out + QStringLiteral("/scalable/status"),
                     ui::indicatorIconName(indicator, style) + QStringLiteral(".svg"),
                     ui::indicatorSvg(indicator, style)))
        return 1;
    }
  }
  return 0;
}
