#include "ui/QvAppIcon.h"

#include <QPainter>
#include <QPainterPath>

QPixmap QvPaintAppIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 64 × 64 grid.
    p.scale(size / 64.0, size / 64.0);
    // The player's body, its screen and its wheel.
    p.setPen(QPen(QColor(0x1b, 0x33, 0x50), 2));
    p.setBrush(QColor(0x2b, 0x4f, 0x7a));
    p.drawRoundedRect(QRectF(12, 3, 38, 58), 7, 7);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xbf, 0xe3, 0xf5));
    p.drawRoundedRect(QRectF(18, 9, 26, 22), 2, 2);
    p.setBrush(QColor(0xe8, 0xee, 0xf4));
    p.drawEllipse(QPointF(31, 45), 10, 10);
    p.setBrush(QColor(0x2b, 0x4f, 0x7a));
    p.drawEllipse(QPointF(31, 45), 3.5, 3.5);
    // The download badge: a green disc with a white arrow pointing down.
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(QColor(0x2e, 0x9d, 0x4a));
    p.drawEllipse(QPointF(48, 48), 13, 13);
    QPainterPath arrow;
    arrow.moveTo(45, 39);
    arrow.lineTo(51, 39);
    arrow.lineTo(51, 47);
    arrow.lineTo(56, 47);
    arrow.lineTo(48, 56);
    arrow.lineTo(40, 47);
    arrow.lineTo(45, 47);
    arrow.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    return pixmap;
}

QIcon QvAppIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(QvPaintAppIcon(size));
    return icon;
}
