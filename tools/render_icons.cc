// SPDX-License-Identifier: GPL-3.0-or-later
// larkferry-render-icons OUTDIR: the desktop icon set from the program's own
// icon code, so the menu, the launcher and the tray show one drawing.
// Writes OUTDIR/hicolor/{N}x{N}/apps/larkferry.png for the usual sizes the
// hicolor theme has from 16 to 256, and hicolor/scalable/apps/larkferry.svg.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <cstdio>

#include "ui/icon_painter.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: larkferry-render-icons OUTDIR\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  const QString out = QFile::decodeName(argv[1]) + QStringLiteral("/hicolor");
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
    const QImage image =
        larkferry::ui::indicatorImage(larkferry::TransferIndicator::connected, size);
    if (!QDir().mkpath(folder) || image.size() != QSize(size, size) ||
        !image.save(folder + QStringLiteral("/larkferry.png"), "PNG")) {
      std::fprintf(stderr, "larkferry-render-icons: cannot write the %d px icon in %s\n", size,
                   qPrintable(folder));
      return 1;
    }
  }
  const QString scalable = out + QStringLiteral("/scalable/apps");
  QFile svg(scalable + QStringLiteral("/larkferry.svg"));
  if (!QDir().mkpath(scalable) || !svg.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      svg.write(larkferry::ui::driveSymbolSvg().toUtf8()) < 0 || !svg.flush()) {
    std::fprintf(stderr, "larkferry-render-icons: cannot write %s\n", qPrintable(svg.fileName()));
    return 1;
  }
  return 0;
}
