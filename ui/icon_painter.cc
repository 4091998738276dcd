// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/icon_painter.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

namespace larkferry::ui {
namespace {

// Both symbols are drawn on a 24×24 grid. Filled shapes with white details
// read better at 16 px than outlines, and keep their colour on any panel.
constexpr double kGrid = 24.0;

// The drive: a body with a slot and a light, a wireless mark above it.
constexpr double kBodyLeft = 2, kBodyTop = 12, kBodyRight = 22, kBodyBottom = 21, kBodyRadius = 2.5;
constexpr double kSlotLeft = 5, kSlotRight = 12, kSlotY = 16.5, kSlotWidth = 1.6;
constexpr double kLightX = 18, kLightY = 16.5, kLightRadius = 1.4;
constexpr double kWaveX = 12, kWaveY = 10, kWaveDot = 1.4, kWaveWidth = 1.8;
constexpr double kWaveInner = 3.6, kWaveOuter = 6.8;

// The arrow: a disc with an up-arrow cut out in white.
constexpr double kDiscX = 12, kDiscY = 12, kDiscRadius = 10.5;
constexpr double kArrowTop = 6, kArrowBottom = 18, kArrowHalf = 4.5, kArrowWidth = 2.4;

const QColor kDetail(255, 255, 255);

bool isArrow(TransferIndicator indicator) {
  return indicator == TransferIndicator::transferring;
}

// Grid units to device pixels, on whole pixels where the icon is small.
struct Scale {
  double s;
  bool snap;
  double operator()(double v) const { return snap ? std::round(v * s) : v * s; }
};

void paintDrive(QPainter& p, const Scale& at, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  const QRectF body(QPointF(at(kBodyLeft), at(kBodyTop)), QPointF(at(kBodyRight), at(kBodyBottom)));
  p.drawRoundedRect(body, kBodyRadius * at.s, kBodyRadius * at.s);

  // The slot and the light keep at least one device pixel.
  const double slot = std::max(1.0, kSlotWidth * at.s);
  const double slotY = at.snap
                           ? std::floor(kSlotY * at.s) + (std::fmod(std::round(slot), 2) ? 0.5 : 0)
                           : kSlotY * at.s;
  p.setPen(QPen(kDetail, slot, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(at(kSlotLeft), slotY), QPointF(at(kSlotRight), slotY));
  p.setPen(Qt::NoPen);
  p.setBrush(kDetail);
  const double light = std::max(0.9, kLightRadius * at.s);
  p.drawEllipse(QPointF(kLightX * at.s, slotY), light, light);

  // The wireless mark: a dot and two arcs opening upwards.
  p.setBrush(color);
  const QPointF centre(kWaveX * at.s, kWaveY * at.s);
  p.drawEllipse(centre, std::max(1.0, kWaveDot * at.s), std::max(1.0, kWaveDot * at.s));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(color, std::max(1.0, kWaveWidth * at.s), Qt::SolidLine, Qt::RoundCap));
  for (double radius : {kWaveInner, kWaveOuter}) {
    const double r = radius * at.s;
    p.drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
  }
}

void paintArrow(QPainter& p, const Scale& at, const QColor& color) {
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QPointF(kDiscX * at.s, kDiscY * at.s), kDiscRadius * at.s, kDiscRadius * at.s);
  const double width = std::max(1.2, kArrowWidth * at.s);
  p.setPen(QPen(kDetail, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  const double x = kDiscX * at.s;
  p.drawLine(QPointF(x, kArrowBottom * at.s), QPointF(x, kArrowTop * at.s));
  QPainterPath head;
  head.moveTo(x - kArrowHalf * at.s, (kArrowTop + kArrowHalf) * at.s);
  head.lineTo(x, kArrowTop * at.s);
  head.lineTo(x + kArrowHalf * at.s, (kArrowTop + kArrowHalf) * at.s);
  p.drawPath(head);
}

QString svgNumber(double v) {
  return QString::number(v, 'g', 6);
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
  }
  return QColor(0xe3, 0xa0, 0x08);
}

QImage indicatorImage(TransferIndicator indicator, int pixelSize) {
  QImage image(pixelSize, pixelSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  if (pixelSize <= 0)
    return image;
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const Scale at{pixelSize / kGrid, pixelSize <= 64};
  if (isArrow(indicator))
    paintArrow(p, at, indicatorColor(indicator));
  else
    paintDrive(p, at, indicatorColor(indicator));
  return image;
}

QIcon indicatorIcon(TransferIndicator indicator) {
  QIcon icon;
  for (int size : {16, 20, 22, 24, 32, 40, 44, 48, 64, 96, 128, 256})
    icon.addPixmap(QPixmap::fromImage(indicatorImage(indicator, size)));
  return icon;
}

QString indicatorSvg(TransferIndicator indicator) {
  const QString color = indicatorColor(indicator).name();
  const auto n = svgNumber;
  QString body;
  if (isArrow(indicator)) {
    body = QStringLiteral("  <circle cx=\"%1\" cy=\"%2\" r=\"%3\" fill=\"%4\"/>\n")
               .arg(n(kDiscX), n(kDiscY), n(kDiscRadius), color) +
           QStringLiteral(
               "  <path d=\"M%1 %2V%3M%4 %5L%1 %3L%6 %5\" fill=\"none\" stroke=\"#ffffff\" "
               "stroke-width=\"%7\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n")
               .arg(n(kDiscX), n(kArrowBottom), n(kArrowTop), n(kDiscX - kArrowHalf),
                    n(kArrowTop + kArrowHalf), n(kDiscX + kArrowHalf), n(kArrowWidth));
  } else {
    const auto arc = [&](double r) {
      const double dx = r * std::cos(M_PI / 4), dy = r * std::sin(M_PI / 4);
      return QStringLiteral("M%1 %2A%3 %3 0 0 1 %4 %2")
          .arg(n(kWaveX - dx), n(kWaveY - dy), n(r), n(kWaveX + dx));
    };
    body = QStringLiteral(
               "  <rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" rx=\"%5\" fill=\"%6\"/>\n")
               .arg(n(kBodyLeft), n(kBodyTop), n(kBodyRight - kBodyLeft), n(kBodyBottom - kBodyTop),
                    n(kBodyRadius), color) +
           QStringLiteral(
               "  <path d=\"M%1 %2H%3\" stroke=\"#ffffff\" stroke-width=\"%4\" "
               "stroke-linecap=\"round\"/>\n")
               .arg(n(kSlotLeft), n(kSlotY), n(kSlotRight), n(kSlotWidth)) +
           QStringLiteral("  <circle cx=\"%1\" cy=\"%2\" r=\"%3\" fill=\"#ffffff\"/>\n")
               .arg(n(kLightX), n(kLightY), n(kLightRadius)) +
           QStringLiteral("  <circle cx=\"%1\" cy=\"%2\" r=\"%3\" fill=\"%4\"/>\n")
               .arg(n(kWaveX), n(kWaveY), n(kWaveDot), color) +
           QStringLiteral(
               "  <path d=\"%1%2\" fill=\"none\" stroke=\"%3\" stroke-width=\"%4\" "
               "stroke-linecap=\"round\"/>\n")
               .arg(arc(kWaveInner), arc(kWaveOuter), color, n(kWaveWidth));
  }
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
             "viewBox=\"0 0 %1 %1\">\n")
             .arg(n(kGrid)) +
         body + QStringLiteral("</svg>\n");
}

QString driveSymbolSvg() {
  return indicatorSvg(TransferIndicator::connected);
}

}  // namespace larkferry::ui
