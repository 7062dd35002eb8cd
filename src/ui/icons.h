#pragma once

// Line icons drawn by hand, so that the screens need no icon font: each is painted in the colour given.

#include <QColor>
#include <QIcon>

namespace norvane {

enum class LineIcon {
    search,
    folder,
    order,
    chip,
    box,
    cloudUpload,
    plus,
    minus,
    chevronRight,
    chevronDown,
    tree,
    category,
    filterOff,
};

QIcon lineIcon(LineIcon kind, const QColor& colour, int size = 20);
QPixmap linePixmap(LineIcon kind, const QColor& colour, int size = 20);

}  // namespace norvane
