// SPDX-License-Identifier: GPL-3.0-or-later
// The icons drawn by the program: every state by its shape as well as its
// colour at every tray size, the single-colour form, the theme's icon taken
// before the drawn one, and the same shapes as SVG for the icon theme.

#include "ui/icon_painter.h"

#include <QBuffer>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include "ui/ui_test_support.h"

using namespace larkferry;
using namespace larkferry::ui;

Q_DECLARE_METATYPE(larkferry::TransferIndicator)

namespace {

// The most common opaque colour of `image`, and how much of it is ink: the
// pixels' coverage added up, an edge pixel half covered counting one half.
QColor dominant(const QImage& image, double* ink) {
  QHash<QRgb, int> counts;
  *ink = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      *ink += c.alphaF();
      if (c.alpha() < 250)
        continue;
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

// How much ink one image has where the other has none, in pixels (a pixel
// half covered in one and clear in the other counts one half): what is left
// of the difference once colour is taken away.
double silhouetteDifference(const QImage& a, const QImage& b) {
  double differ = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x)
      differ += std::abs(a.pixelColor(x, y).alphaF() - b.pixelColor(x, y).alphaF());
  }
  return differ;
}

QString name(TransferIndicator indicator) {
  return indicatorIconName(indicator).mid(QStringLiteral("larkferry-").size());
}

// A one-theme icon folder: THEME/index.theme and the given PNG files under
// THEME/22x22/status.
void writeTheme(const QString& root, const QString& theme,
                const QList<std::pair<QString, QByteArray>>& icons) {
  const QString folder = root + QLatin1Char('/') + theme;
  QVERIFY(QDir().mkpath(folder + QStringLiteral("/22x22/status")));
  QFile index(folder + QStringLiteral("/index.theme"));
  QVERIFY(index.open(QIODevice::WriteOnly));
  index.write("[Icon Theme]\nName=" + theme.toUtf8() +
              "\nDirectories=22x22/status\n\n[22x22/status]\nSize=22\nContext=Status\n"
              "Type=Fixed\n");
  index.close();
  for (const auto& [file, bytes] : icons) {
    QFile icon(folder + QStringLiteral("/22x22/status/") + file);
    QVERIFY(icon.open(QIODevice::WriteOnly));
    icon.write(bytes);
  }
}

QByteArray png(const QColor& color) {
  QImage image(22, 22, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

}  // namespace

class IconPainterTest : public QObject {
  Q_OBJECT

 private slots:
  void colours_data() {
    QTest::addColumn<TransferIndicator>("indicator");
    QTest::addColumn<int>("hue");  // roughly: green 130, yellow 40, red 5; -1 for grey
    QTest::newRow("connected") << TransferIndicator::connected << 130;
    QTest::newRow("transferring") << TransferIndicator::transferring << 130;
    QTest::newRow("attention") << TransferIndicator::attention << 40;
    QTest::newRow("disconnected") << TransferIndicator::disconnected << 4;
    QTest::newRow("paused") << TransferIndicator::paused << -1;
  }
  void colours() {
    QFETCH(TransferIndicator, indicator);
    QFETCH(int, hue);
    for (int size : {16, 22, 24, 32, 48, 96}) {
      const QImage image = indicatorImage(indicator, size);
      QCOMPARE(image.size(), QSize(size, size));
      double ink = 0;
      const QColor main = dominant(image, &ink);
      if (hue < 0) {
        QVERIFY(main.hsvSaturation() < 60);  // grey: paused is neither good nor bad news
      } else {
        QVERIFY2(std::abs(main.hsvHue() - hue) < 15,
                 qPrintable(QStringLiteral("%1 px hue %2").arg(size).arg(main.hsvHue())));
        QVERIFY(main.hsvSaturation() > 150);  // coloured, not a grey template
      }
      // Enough of the square is ink to read at tray size, and some is clear.
      QVERIFY2(ink > size * size / 5.0, qPrintable(QStringLiteral("%1 px: %2").arg(size).arg(ink)));
      QVERIFY(ink < size * size * 0.9);
    }
  }

  // Every two states differ by their shape alone, at every tray size and at
  // twice those: a reader who cannot tell red from green tells them apart.
  void everyStateHasItsOwnShape() {
    for (int size : {16, 22, 24, 32, 44, 48}) {
      for (TransferIndicator a : kIndicators) {
        for (TransferIndicator b : kIndicators) {
          if (a >= b)
            continue;
          const double differ =
              silhouetteDifference(indicatorImage(a, size), indicatorImage(b, size));
          QVERIFY2(differ >= size * size / 16,
                   qPrintable(QStringLiteral("%1 px: %2 and %3 differ in %4 pixels")
                                  .arg(size)
                                  .arg(name(a), name(b))
                                  .arg(differ)));
        }
      }
    }
  }

  // Details are holes: the drive's slot and the arrow show the panel.
  void detailsAreHoles() {
    const int size = 48, unit = size / 24;
    const QImage drive = indicatorImage(TransferIndicator::connected, size);
    QCOMPARE(drive.pixelColor(8 * unit, qRound(16.5 * unit)).alpha(), 0);   // the slot
    QCOMPARE(drive.pixelColor(18 * unit, qRound(16.5 * unit)).alpha(), 0);  // the light
    QCOMPARE(drive.pixelColor(15 * unit, 19 * unit).alpha(), 255);          // the body
    const QImage arrow = indicatorImage(TransferIndicator::transferring, size);
    QCOMPARE(arrow.pixelColor(12 * unit, 14 * unit).alpha(), 0);   // the shaft
    QCOMPARE(arrow.pixelColor(6 * unit, 16 * unit).alpha(), 255);  // the disc
  }

  // Crisp at small sizes: the drive body's top and bottom edges fall on whole
  // pixels, so a column through the body (right of the slot, left of the
  // light, below the mark) is opaque or clear, never blurred.
  void crispAtTraySizes() {
    for (TransferIndicator indicator : {TransferIndicator::connected, TransferIndicator::paused}) {
      for (int size : {16, 22, 24, 32, 48}) {
        const QImage image = indicatorImage(indicator, size);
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
  }

  // The symbolic form is all one colour, the one asked for, in the same shape.
  void symbolicIsOneColour() {
    const QColor ink(0xee, 0xee, 0xec);
    for (TransferIndicator indicator : kIndicators) {
      const QImage colour = indicatorImage(indicator, 22);
      const QImage symbolic = indicatorImage(indicator, 22, IconStyle::symbolic, ink);
      QCOMPARE(silhouetteDifference(colour, symbolic), 0.0);
      for (int y = 0; y < 22; ++y) {
        for (int x = 0; x < 22; ++x) {
          const QColor c = symbolic.pixelColor(x, y);
          if (c.alpha() == 255)
            QCOMPARE(c.rgb(), ink.rgb());
        }
      }
    }
  }

  void iconHasEveryTraySize() {
    const QIcon icon = indicatorIcon(TransferIndicator::connected);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
      QVERIFY2(icon.availableSizes().contains(QSize(size, size)),
               qPrintable(QString::number(size)));
  }

  void iconNames() {
    QCOMPARE(indicatorIconName(TransferIndicator::connected),
             QStringLiteral("larkferry-connected"));
    QCOMPARE(indicatorIconName(TransferIndicator::disconnected, IconStyle::symbolic),
             QStringLiteral("larkferry-disconnected-symbolic"));
    QSet<QString> names;
    for (TransferIndicator indicator : kIndicators) {
      for (IconStyle style : {IconStyle::colour, IconStyle::symbolic})
        names.insert(indicatorIconName(indicator, style));
    }
    QCOMPARE(names.size(), 10);
  }

  // The theme's icon wins, by name (a StatusNotifierItem host then draws it
  // itself); one the theme has but cannot be drawn here keeps the name with
  // the drawn pixels; one the theme lacks is the drawn one.
  void themeIconBeforeTheDrawnOne() {
    QTemporaryDir root;
    writeTheme(root.path(), QStringLiteral("lf-test"),
               {{QStringLiteral("larkferry-connected.png"), png(Qt::magenta)},
                {QStringLiteral("larkferry-attention.png"), QByteArray("not a PNG")}});
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    QIcon::setThemeSearchPaths({root.path()});
    QIcon::setThemeName(QStringLiteral("lf-test"));

    const QIcon themed = themedIndicatorIcon(TransferIndicator::connected);
    QCOMPARE(themed.name(), QStringLiteral("larkferry-connected"));
    QCOMPARE(themed.pixmap(22).toImage().pixelColor(11, 11), QColor(Qt::magenta));
    for (TransferIndicator drawn : {TransferIndicator::attention, TransferIndicator::paused}) {
      const QIcon fallback = themedIndicatorIcon(drawn);
      QCOMPARE(fallback.name(), drawn == TransferIndicator::attention
                                    ? QStringLiteral("larkferry-attention")
                                    : QString());
      QCOMPARE(fallback.pixmap(22).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
               indicatorImage(drawn, 22));
    }
    QIcon::setThemeName(theme);
    QIcon::setThemeSearchPaths(searchPaths);
  }

  void svgIsWellFormed_data() { colours_data(); }
  void svgIsWellFormed() {
    QFETCH(TransferIndicator, indicator);
    for (IconStyle style : {IconStyle::colour, IconStyle::symbolic}) {
      const QString svg = indicatorSvg(indicator, style);
      QXmlStreamReader xml(svg);
      QStringList fills;
      while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"path") {
          fills << xml.attributes().value(QStringLiteral("fill")).toString();
          // Fills only: a symbolic icon is recoloured through its fills.
          QVERIFY(!xml.attributes().hasAttribute(QStringLiteral("stroke")));
          QCOMPARE(xml.attributes().value(QStringLiteral("fill-rule")), u"evenodd");
        }
      }
      QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
      QVERIFY(!fills.isEmpty());
      const QString ink =
          style == IconStyle::colour ? indicatorColor(indicator).name() : QStringLiteral("#2e3436");
      for (const QString& fill : fills)
        QCOMPARE(fill, ink);
      QVERIFY(svg.contains(QStringLiteral("viewBox=\"0 0 24 24\"")));
    }
  }

  void symbolicMarksCarryTheDesktopsClasses() {
    QVERIFY(indicatorSvg(TransferIndicator::connected, IconStyle::symbolic)
                .contains(QStringLiteral("class=\"success\"")));
    QVERIFY(indicatorSvg(TransferIndicator::attention, IconStyle::symbolic)
                .contains(QStringLiteral("class=\"warning\"")));
    QVERIFY(indicatorSvg(TransferIndicator::disconnected, IconStyle::symbolic)
                .contains(QStringLiteral("class=\"error\"")));
    QVERIFY(!indicatorSvg(TransferIndicator::paused, IconStyle::symbolic)
                 .contains(QStringLiteral("class=")));
  }

  void driveSvgIsTheGreenDrive() {
    QCOMPARE(driveSymbolSvg(), indicatorSvg(TransferIndicator::connected));
  }

  void sheet() {
    // Every symbol at the tray sizes and at twice them, in colour and in the
    // symbolic form, on a light and on a dark panel, to look at.
    const QList<int> sizes{16, 22, 24, 32, 44, 48, 64};
    int width = 6;
    for (int size : sizes)
      width += size + 6;
    const int row = 70, rows = 4 * std::size(kIndicators);
    QImage sheet(width, rows * row, QImage::Format_ARGB32);
    QPainter p(&sheet);
    int r = 0;
    for (const bool dark : {false, true}) {
      const QColor panel = dark ? QColor(0x30, 0x30, 0x30) : QColor(0xf6, 0xf5, 0xf4);
      const QColor ink = dark ? QColor(0xee, 0xee, 0xec) : QColor(0x2e, 0x34, 0x36);
      for (const IconStyle style : {IconStyle::colour, IconStyle::symbolic}) {
        for (TransferIndicator indicator : kIndicators) {
          p.fillRect(0, r * row, width, row, panel);
          int x = 6;
          for (int size : sizes) {
            p.drawImage(x, r * row + 3, indicatorImage(indicator, size, style, ink));
            x += size + 6;
          }
          ++r;
        }
      }
    }
    p.end();
    sheet.save(test::screenshotDir() + QStringLiteral("/icons.png"));
  }
};

QTEST_MAIN(IconPainterTest)
#include "icon_painter_test.moc"
