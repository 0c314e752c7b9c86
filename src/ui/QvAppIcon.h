// The program's icon: a portable player with a download badge, drawn at any size (the same
// picture as the desktop icon packaging/qvupdater.svg).
#pragma once

#include <QIcon>
#include <QPixmap>

QPixmap QvPaintAppIcon(int size);
// The icon at 16, 24, 32, 48 and 64 pixels.
QIcon QvAppIcon();
