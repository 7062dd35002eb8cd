#pragma once

// Line icons drawn by hand, so that the screens need no icon font: each is painted in the colour given.

#include <QColor>
#include <QIcon>

#include "ui/shell/theme.h"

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
    sync,
    syncOff,
    storage,
    update,
    close,
    trash,
    star,
    history,
    pencil,
    calendar,
    archive,
    label,
    moreVertical,
    check,
    paperclip,
    signIn,
    swap,
    signOut,
};

QIcon lineIcon(LineIcon kind, const QColor& colour, int size = 20);
// Drawn in a colour role of the shown theme each time it is painted, so that a theme change reaches it
// without making the icon again.
QIcon lineIcon(LineIcon kind, ThemeColour colour);
QPixmap linePixmap(LineIcon kind, const QColor& colour, int size = 20);

}  // namespace norvane
