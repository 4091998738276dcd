// SPDX-License-Identifier: GPL-3.0-or-later
// The icons drawn by the program: the right symbol in the right colour at
// every tray size, and the same shapes as SVG for the desktop icon set.

#include "ui/icon_painter.h"

#include <QPainter>
#include <QTest>
#include <QXmlStreamReader>

#include "ui/ui_test_support.h"

using namespace larkferry;
using namespace larkferry::ui;

Q_DECLARE_METATYPE(larkferry::TransferIndicator)

namespace {

// The most common opaque colour of `image` and how many pixels are opaque.
QColor dominant(const QImage& image, int* opaque) {
  QHash<QRgb, int> counts;
  *opaque = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() < 250)
        continue;
      ++*opaque;
      ++counts[c.rgb()];
    }
  }
  QRgb best = 0;
  int most = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      best = it.key();
    }
  }
  return QColor(best);
}

}  // namespace

class IconPainterTest : public QObject {
  Q_OBJECT

 private slots:
  void colours_data() {
    QTest::addColumn<TransferIndicator>("indicator");
    QTest::addColumn<int>("hue");  // roughly: green 130, yellow 40, red 5
    QTest::newRow("connected") << TransferIndicator::connected << 130;
    QTest::newRow("transferring") << TransferIndicator::transferring << 130;
    QTest::newRow("attention") << TransferIndicator::attention << 40;
    QTest::newRow("disconnected") << TransferIndicator::disconnected << 4;
  }
  void colours() {
    QFETCH(TransferIndicator, indicator);
    QFETCH(int, hue);
    for (int size : {16, 22, 24, 32, 48, 96}) {
      const QImage image = indicatorImage(indicator, size);
      QCOMPARE(image.size(), QSize(size, size));
      int opaque = 0;
      const QColor main = dominant(image, &opaque);
      QVERIFY2(std::abs(main.hsvHue() - hue) < 15,
               qPrintable(QStringLiteral("%1 px hue %2").arg(size).arg(main.hsvHue())));
      QVERIFY(main.hsvSaturation() > 150);  // coloured, not a grey template
      // Enough of the square is ink to read at tray size, and some is clear.
      QVERIFY2(opaque > size * size / 5, qPrintable(QString::number(size)));
      QVERIFY(opaque < size * size * 9 / 10);
    }
  }

  // Crisp at small sizes: the drive body's top and bottom edges fall on whole
  // pixels, so a column through the body (right of the slot, left of the
  // light, below the wireless mark) is opaque or clear, never blurred.
  void crispAtTraySizes() {
    for (int size : {16, 22, 24, 32, 48}) {
      const QImage image = indicatorImage(TransferIndicator::connected, size);
      const int x = size * 29 / 48;
      int partial = 0, solid = 0;
      for (int y = size * 23 / 48; y < size; ++y) {
        const int alpha = image.pixelColor(x, y).alpha();
        if (alpha == 255)
          ++solid;
        else if (alpha > 0)
          ++partial;
      }
      QVERIFY2(partial == 0,
               qPrintable(QStringLiteral("%1 px: %2 blurred").arg(size).arg(partial)));
      QVERIFY(solid >= size / 3);
    }
  }

  void arrowDiffersFromDrive() {
    QVERIFY(indicatorImage(TransferIndicator::transferring, 32) !=
            indicatorImage(TransferIndicator::connected, 32));
    QVERIFY(indicatorImage(TransferIndicator::attention, 32) !=
            indicatorImage(TransferIndicator::disconnected, 32));
  }

  void iconHasEveryTraySize() {
    const QIcon icon = indicatorIcon(TransferIndicator::connected);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
      QVERIFY2(icon.availableSizes().contains(QSize(size, size)),
               qPrintable(QString::number(size)));
  }

  void svgIsWellFormed_data() { colours_data(); }
  void svgIsWellFormed() {
    QFETCH(TransferIndicator, indicator);
    const QString svg = indicatorSvg(indicator);
    QXmlStreamReader xml(svg);
    int elements = 0;
    while (!xml.atEnd()) {
      if (xml.readNext() == QXmlStreamReader::StartElement)
        ++elements;
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QVERIFY(elements >= 3);
    QVERIFY(svg.contains(indicatorColor(indicator).name()));
    QVERIFY(svg.contains(QStringLiteral("viewBox=\"0 0 24 24\"")));
  }

  void driveSvgIsTheGreenDrive() {
    QCOMPARE(driveSymbolSvg(), indicatorSvg(TransferIndicator::connected));
    QVERIFY(driveSymbolSvg().contains(QStringLiteral("<rect")));
  }

  void sheet() {
    // Every symbol at every size on a light and a dark panel, to look at.
    const QList<int> sizes{16, 22, 24, 32, 48, 64, 128};
    const int row = 136, width = 16 + 22 + 24 + 32 + 48 + 64 + 128 + 8 * 6;
    QImage sheet(width, 8 * row, QImage::Format_ARGB32);
    QPainter p(&sheet);
    for (int r = 0; r < 8; ++r) {
      p.fillRect(0, r * row, width, row, r < 4 ? QColor(Qt::white) : QColor(40, 40, 40));
      int x = 6;
      for (int size : sizes) {
        p.drawImage(x, r * row + 4, indicatorImage(TransferIndicator(r % 4), size));
        x += size + 6;
      }
    }
    p.end();
    sheet.save(test::screenshotDir() + QStringLiteral("/icons.png"));
  }
};

QTEST_MAIN(IconPainterTest)
#include "icon_painter_test.moc"
