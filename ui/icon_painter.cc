// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/icon_painter.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <cmath>

namespace larkferry::ui {
namespace {

// Every symbol is drawn on a 24×24 grid. Each part is one path whose details
// are holes (odd-even fill), every subpath disjoint from the others of its path.
constexpr double kGrid = 24.0;

// The drive: a body with a slot and a light.
constexpr double kBodyLeft = 2, kBodyTop = 13, kBodyRight = 22, kBodyBottom = 21, kBodyRadius = 2.2;
constexpr double kSlotLeft = 5, kSlotRight = 12, kSlotY = 17, kSlotWidth = 1.6;
constexpr double kLightX = 18, kLightY = 17, kLightRadius = 1.4;

// The marks above the drive stay within y 0.5…11.5, clear of the body, and
// as large and bold as that allows: at 16 px they are seven pixels high.
// Connected: a dot and two arcs opening upwards.
constexpr double kWaveX = 12, kWaveY = 10, kWaveDot = 1.4, kWaveWidth = 2.2;
constexpr double kWaveInner = 4.0, kWaveOuter = 7.4;
// Below 20 px two arcs blur into one: a single, wider arc between them.
constexpr double kWaveSmallRadius = 5.4, kWaveSmallWidth = 2.6, kSmallPixels = 20;
// Attention: a triangle with an "!" cut out.
constexpr double kTriangleTop = 0.6, kTriangleBottom = 11.4, kTriangleHalf = 6.6;
constexpr double kBangHalf = 1.1, kBangTop = 4.2, kBangBottom = 8.0, kBangDotY = 9.8,
                 kBangDot = 1.0;
// Disconnected: a cross.
constexpr double kCrossX = 12, kCrossY = 6.1, kCrossReach = 5.0, kCrossHalf = 1.4;
// Paused: two bars.
constexpr double kBarTop = 1.5, kBarBottom = 11.5;
constexpr double kBarLeft[] = {7.4, 13.4};
constexpr double kBarWidth = 3.2;

// Transferring: a disc with an up-arrow cut out.
constexpr double kDiscX = 12, kDiscY = 12, kDiscRadius = 10.5;
constexpr double kArrowTip = 5, kArrowWing = 4.9, kArrowThickness = 2.4, kArrowShaftHalf = 1.2,
                 kArrowBottom = 18.5;

// Grid units to device pixels, on whole pixels where the icon is small.
struct Scale {
  double s;
  bool snap;
  double operator()(double v) const { return snap ? std::round(v * s) : v * s; }
  QPointF operator()(double x, double y) const { return {x * s, y * s}; }
};

// A symbol: the base shape and the mark that tells the state, in device units.
struct Symbol {
  QPainterPath base;
  QPainterPath mark;
};

QPainterPath oddEven() {
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  return path;
}

// The drive body with its slot and light cut out.
QPainterPath drive(const Scale& at) {
  QPainterPath path = oddEven();
  path.addRoundedRect(
      QRectF(QPointF(at(kBodyLeft), at(kBodyTop)), QPointF(at(kBodyRight), at(kBodyBottom))),
      kBodyRadius * at.s, kBodyRadius * at.s);
  // The slot and the light keep at least one device pixel; an odd-width slot
  // is centred on a half pixel so its edges stay whole.
  const double slot = std::max(1.0, kSlotWidth * at.s);
  const double slotY = at.snap
                           ? std::floor(kSlotY * at.s) + (std::fmod(std::round(slot), 2) ? 0.5 : 0)
                           : kSlotY * at.s;
  const double left = at(kSlotLeft) - slot / 2, right = at(kSlotRight) + slot / 2;
  path.addRoundedRect(QRectF(left, slotY - slot / 2, right - left, slot), slot / 2, slot / 2);
  const double light = std::max(0.9, kLightRadius * at.s);
  path.addEllipse(QPointF(kLightX * at.s, at.snap ? slotY : kLightY * at.s), light, light);
  return path;
}

// A band along the circle of `radius` round `centre`, from `start` degrees
// through `span` (counter-clockwise, 0 at three o'clock), with round ends.
void addArcBand(QPainterPath& path, QPointF centre, double radius, double width, double start,
                double span) {
  const auto square = [&](QPointF c, double r) {
    return QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r);
  };
  const auto onCircle = [&](double degrees) {
    const double a = degrees * M_PI / 180;
    return QPointF(centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a));
  };
  const double half = width / 2, end = start + span;
  path.arcMoveTo(square(centre, radius + half), start);
  path.arcTo(square(centre, radius + half), start, span);
  path.arcTo(square(onCircle(end), half), end, 180);
  path.arcTo(square(centre, radius - half), end, -span);
  path.arcTo(square(onCircle(start), half), start + 180, 180);
  path.closeSubpath();
}

QPainterPath wirelessMark(const Scale& at) {
  QPainterPath path = oddEven();
  const QPointF centre = at(kWaveX, kWaveY);
  const double dot = std::max(1.0, kWaveDot * at.s);
  path.addEllipse(centre, dot, dot);
  if (at.s * kGrid < kSmallPixels) {
    addArcBand(path, centre, kWaveSmallRadius * at.s, kWaveSmallWidth * at.s, 45, 90);
    return path;
  }
  const double width = std::max(1.0, kWaveWidth * at.s);
  for (double radius : {kWaveInner, kWaveOuter})
    addArcBand(path, centre, radius * at.s, width, 45, 90);
  return path;
}

QPainterPath warningMark(const Scale& at) {
  QPainterPath path = oddEven();
  path.addPolygon(QPolygonF{at(kWaveX, kTriangleTop), at(kWaveX + kTriangleHalf, kTriangleBottom),
                            at(kWaveX - kTriangleHalf, kTriangleBottom)});
  path.closeSubpath();
  // The bar's edges on whole pixels: a blurred bar would fill the triangle.
  const double half = std::max(0.5, kBangHalf * at.s);
  const double left = at.snap ? std::round(kWaveX * at.s - half) : kWaveX * at.s - half;
  const double right = at.snap ? std::round(kWaveX * at.s + half) : kWaveX * at.s + half;
  path.addRoundedRect(QRectF(QPointF(left, at(kBangTop)), QPointF(right, at(kBangBottom))),
                      at.snap ? 0 : half, at.snap ? 0 : half);
  const double dot = std::max(0.55, kBangDot * at.s);
  path.addEllipse(at(kWaveX, kBangDotY), dot, dot);
  return path;
}

// A diagonal cross as one outline: a plus sign turned by 45°.
QPainterPath crossMark(const Scale& at) {
  const double l = kCrossReach, h = kCrossHalf;
  const QPointF plus[] = {{h, l},   {h, h},   {l, h},   {l, -h}, {h, -h}, {h, -l},
                          {-h, -l}, {-h, -h}, {-l, -h}, {-l, h}, {-h, h}, {-h, l}};
  QPolygonF outline;
  for (const QPointF& p : plus) {
    const double x = (p.x() - p.y()) * M_SQRT1_2, y = (p.x() + p.y()) * M_SQRT1_2;
    outline << at(kCrossX + x, kCrossY + y);
  }
  QPainterPath path = oddEven();
  path.addPolygon(outline);
  path.closeSubpath();
  return path;
}

QPainterPath pauseMark(const Scale& at) {
  QPainterPath path = oddEven();
  for (double left : kBarLeft) {
    path.addRect(
        QRectF(QPointF(at(left), at(kBarTop)), QPointF(at(left + kBarWidth), at(kBarBottom))));
  }
  return path;
}

// The disc with the arrow cut out: the arrow's wings at 45°, its shaft's
// edges on whole pixels at small sizes.
QPainterPath arrowDisc(const Scale& at) {
  QPainterPath path = oddEven();
  path.addEllipse(at(kDiscX, kDiscY), kDiscRadius * at.s, kDiscRadius * at.s);
  // The wing's inner edge runs parallel to its outer edge, `back` below it,
  // and meets the shaft's edge where the two cross.
  const double x = kDiscX, back = kArrowThickness * M_SQRT1_2;
  const double right = at(x + kArrowShaftHalf) / at.s, left = at(x - kArrowShaftHalf) / at.s;
  path.addPolygon(QPolygonF{
      at(x, kArrowTip),
      at(x + kArrowWing, kArrowTip + kArrowWing),
      at(x + kArrowWing - back, kArrowTip + kArrowWing + back),
      at(right, kArrowTip + 2 * back + (right - x)),
      at(right, kArrowBottom),
      at(left, kArrowBottom),
      at(left, kArrowTip + 2 * back + (x - left)),
      at(x - kArrowWing + back, kArrowTip + kArrowWing + back),
      at(x - kArrowWing, kArrowTip + kArrowWing),
  });
  path.closeSubpath();
  return path;
}

Symbol symbolFor(TransferIndicator indicator, const Scale& at) {
  switch (indicator) {
    case TransferIndicator::transferring:
      return {arrowDisc(at), {}};
    case TransferIndicator::connected:
      return {drive(at), wirelessMark(at)};
    case TransferIndicator::attention:
      return {drive(at), warningMark(at)};
    case TransferIndicator::disconnected:
      return {drive(at), crossMark(at)};
    case TransferIndicator::paused:
      return {drive(at), pauseMark(at)};
  }
  return {drive(at), warningMark(at)};
}

// The class the desktop colours a symbolic icon's mark with.
QString markClass(TransferIndicator indicator) {
  switch (indicator) {
    case TransferIndicator::connected:
      return QStringLiteral("success");
    case TransferIndicator::attention:
      return QStringLiteral("warning");
    case TransferIndicator::disconnected:
      return QStringLiteral("error");
    case TransferIndicator::transferring:
    case TransferIndicator::paused:
      break;
  }
  return {};
}

QString indicatorWord(TransferIndicator indicator) {
  switch (indicator) {
    case TransferIndicator::connected:
      return QStringLiteral("connected");
    case TransferIndicator::transferring:
      return QStringLiteral("transferring");
    case TransferIndicator::attention:
      return QStringLiteral("attention");
    case TransferIndicator::disconnected:
      return QStringLiteral("disconnected");
    case TransferIndicator::paused:
      return QStringLiteral("paused");
  }
  return QStringLiteral("attention");
}

// An icon that goes by a theme's name and draws given pixels: the name for
// a StatusNotifierItem host, which draws the theme's icon itself, the pixels
// for everything else.
class NamedIconEngine : public QIconEngine {
 public:
  NamedIconEngine(QString name, QIcon pixels)
      : name_(std::move(name)), pixels_(std::move(pixels)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    pixels_.paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return pixels_.pixmap(size, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return pixels_.actualSize(size, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return pixels_.availableSizes(mode, state);
  }
  QString iconName() override { return name_; }
  QString key() const override { return QStringLiteral("NamedIconEngine"); }
  QIconEngine* clone() const override { return new NamedIconEngine(name_, pixels_); }

 private:
  QString name_;
  QIcon pixels_;
};

QString svgNumber(double v) {
  return QString::number(std::round(v * 1000) / 1000, 'g', 7);
}

// SVG path data of `path`; Qt keeps arcs as cubic curves.
QString svgPathData(const QPainterPath& path) {
  QStringList d;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const QString point = svgNumber(e.x) + QLatin1Char(' ') + svgNumber(e.y);
    switch (e.type) {
      case QPainterPath::MoveToElement:
        if (i > 0)
          d << QStringLiteral("Z");
        d << QStringLiteral("M") + point;
        break;
      case QPainterPath::LineToElement:
        d << QStringLiteral("L") + point;
        break;
      case QPainterPath::CurveToElement:
        d << QStringLiteral("C") + point;
        break;
      case QPainterPath::CurveToDataElement:
        d << point;
        break;
    }
  }
  if (!d.isEmpty())
    d << QStringLiteral("Z");
  return d.join(QLatin1Char(' '));
}

QString svgPath(const QPainterPath& path, const QString& fill, const QString& cssClass = {}) {
  if (path.isEmpty())
    return {};
  return QStringLiteral("  <path%1 fill=\"%2\" fill-rule=\"evenodd\" d=\"%3\"/>\n")
      .arg(cssClass.isEmpty() ? QString() : QStringLiteral(" class=\"%1\"").arg(cssClass), fill,
           svgPathData(path));
}

}  // namespace

QColor indicatorColor(TransferIndicator indicator) {
  switch (indicator) {
    case TransferIndicator::connected:
    case TransferIndicator::transferring:
      return QColor(0x24, 0x9a, 0x3e);
    case TransferIndicator::attention:
      return QColor(0xe3, 0xa0, 0x08);
    case TransferIndicator::disconnected:
      return QColor(0xd7, 0x2c, 0x21);
    case TransferIndicator::paused:
      return QColor(0x7b, 0x87, 0x94);
  }
  return QColor(0xe3, 0xa0, 0x08);
}

QString indicatorIconName(TransferIndicator indicator, IconStyle style) {
  return QStringLiteral("larkferry-") + indicatorWord(indicator) +
         (style == IconStyle::symbolic ? QStringLiteral("-symbolic") : QString());
}

QImage indicatorImage(TransferIndicator indicator, int pixelSize, IconStyle style,
                      const QColor& ink) {
  QImage image(std::max(pixelSize, 0), std::max(pixelSize, 0), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (pixelSize <= 0)
    return image;
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const Symbol symbol = symbolFor(indicator, Scale{pixelSize / kGrid, pixelSize <= 64});
  const QColor color = style == IconStyle::colour ? indicatorColor(indicator) : ink;
  p.fillPath(symbol.base, color);
  p.fillPath(symbol.mark, color);
  return image;
}

QIcon indicatorIcon(TransferIndicator indicator, IconStyle style, const QColor& ink) {
  QIcon icon;
  for (int size : {16, 20, 22, 24, 32, 40, 44, 48, 64, 96, 128, 256})
    icon.addPixmap(QPixmap::fromImage(indicatorImage(indicator, size, style, ink)));
  return icon;
}

QIcon themedIndicatorIcon(TransferIndicator indicator, IconStyle style, const QColor& ink) {
  const QString name = indicatorIconName(indicator, style);
  const QIcon themed = QIcon::fromTheme(name);
  if (themed.isNull())
    return indicatorIcon(indicator, style, ink);
  // A coloured icon of the theme's own, drawn as the theme has it.
  if (style == IconStyle::colour && !themed.pixmap(QSize(22, 22)).isNull())
    return themed;
  // The theme has it, but its pixels would be wrong here: a symbolic icon is
  // in the theme's placeholder colour until a host tints it, and an SVG
  // cannot be drawn at all without Qt's SVG support. The name, with the
  // drawn pixels.
  return QIcon(new NamedIconEngine(name, indicatorIcon(indicator, style, ink)));
}

QString indicatorSvg(TransferIndicator indicator, IconStyle style) {
  const Symbol symbol = symbolFor(indicator, Scale{1, false});
  QString body;
  if (style == IconStyle::colour) {
    const QString color = indicatorColor(indicator).name();
    body = svgPath(symbol.base, color) + svgPath(symbol.mark, color);
  } else {
    const QString ink = QStringLiteral("#2e3436");
    body = svgPath(symbol.base, ink) + svgPath(symbol.mark, ink, markClass(indicator));
  }
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
             "viewBox=\"0 0 %1 %1\">\n")
             .arg(svgNumber(kGrid)) +
         body + QStringLiteral("</svg>\n");
}

QString driveSymbolSvg() {
  return indicatorSvg(TransferIndicator::connected);
}

}  // namespace larkferry::ui
