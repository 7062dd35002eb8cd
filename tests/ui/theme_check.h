#pragma once

// Finds what a theme change left behind in a window: a palette colour, a style-sheet colour or a painted
// area that still shows the old theme. Used by the theme-switch tests; give it any top-level widget with
// its screens shown, and the change to make:
//     auto traces = test::themeSwitchTraces(&window, [&] { controller->force(ThemeMode::dark); });

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/shell/theme.h"

namespace norvane::test {

inline std::string describe(const QWidget* widget) {
    std::string name = widget->objectName().toStdString();
    return std::string(widget->metaObject()->className()) + (name.empty() ? "" : " '" + name + "'");
}

// The colours written in a style sheet: #rgb forms and rgb()/rgba().
inline std::vector<QColor> styleSheetColours(const QString& sheet) {
    std::vector<QColor> colours;
    static const QRegularExpression hex(
        QStringLiteral("#(?:[0-9a-fA-F]{8}|[0-9a-fA-F]{6}|[0-9a-fA-F]{3})\\b"));
    static const QRegularExpression functional(
        QStringLiteral("rgba?\\(\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)"));
    for (auto match = hex.globalMatch(sheet); match.hasNext();)
        colours.emplace_back(match.next().captured(0));
    for (auto match = functional.globalMatch(sheet); match.hasNext();) {
        QRegularExpressionMatch found = match.next();
        colours.emplace_back(found.captured(1).toInt(), found.captured(2).toInt(), found.captured(3).toInt());
    }
    return colours;
}

// Waits for the fade of the theme change to end, so that the picture shows the widgets themselves.
inline bool waitForThemeFade(QWidget* top) {
    return QTest::qWaitFor(
        [top] { return top->findChildren<QWidget*>(QStringLiteral("theme-fade")).isEmpty(); },
        10 * themeChangeMilliseconds);
}

// Whether a colour that stayed the same across the change belongs to the old theme and not to the new
// one: every role of old that has it took another colour in now (compared by RGB, so that a derived colour
// such as a disabled text at 38 % counts as its role). A colour both themes give to the same role is
// no trace; one that only moved to another role is (light secondaryContainer is dark
// onSecondaryContainer).
class StaleColours {
  public:
    StaleColours(const Theme& old, const Theme& now) {
        std::map<QRgb, std::vector<ThemeColour>> byColour;
        for (const ThemeColourRole& role : themeColourRoles())
            byColour[(old.*role.colour).rgb()].push_back(role.colour);
        for (const ThemeColourRole& role : themeColourRoles()) {
            QRgb colour = (old.*role.colour).rgb();
            const std::vector<ThemeColour>& roles = byColour[colour];
            bool kept = std::any_of(roles.begin(), roles.end(),
                                    [&](ThemeColour same) { return (now.*same).rgb() == colour; });
            if (!kept) stale_.emplace(colour, role.name);
        }
        for (const ThemeColourRole& role : themeColourRoles()) newColours_.insert((now.*role.colour).rgb());
    }
    // The old role's name when colour is stale.
    const std::string* role(const QColor& colour) const {
        auto found = stale_.find(colour.rgb());
        return found == stale_.end() ? nullptr : &found->second;
    }
    // Stale and not a colour of the new theme at all: wrong wherever it is, even in a widget made after
    // the change.
    bool oldOnly(const QColor& colour) const { return role(colour) && !newColours_.count(colour.rgb()); }
    bool empty() const { return stale_.empty(); }

  private:
    std::map<QRgb, std::string> stale_;
    std::set<QRgb> newColours_;
};

struct WidgetColours {
    QPointer<QWidget> widget;
    std::vector<std::pair<std::string, QColor>> colours;
};

inline const std::vector<std::pair<QPalette::ColorGroup, QPalette::ColorRole>>& checkedPaletteRoles() {
    static const std::vector<std::pair<QPalette::ColorGroup, QPalette::ColorRole>> roles = [] {
        std::vector<std::pair<QPalette::ColorGroup, QPalette::ColorRole>> all;
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Disabled}) {
            for (QPalette::ColorRole role :
                 {QPalette::Window, QPalette::WindowText, QPalette::Base, QPalette::AlternateBase,
                  QPalette::Text, QPalette::PlaceholderText, QPalette::Button, QPalette::ButtonText,
                  QPalette::BrightText, QPalette::Highlight, QPalette::HighlightedText, QPalette::Link,
                  QPalette::ToolTipBase, QPalette::ToolTipText, QPalette::Light, QPalette::Midlight,
                  QPalette::Mid, QPalette::Dark}) {
                all.emplace_back(group, role);
            }
        }
        return all;
    }();
    return roles;
}

// The palette and style-sheet colours of one widget.
inline WidgetColours coloursOf(QWidget* widget) {
    WidgetColours entry{widget, {}};
    for (const auto& [group, role] : checkedPaletteRoles()) {
        entry.colours.emplace_back(
            "palette role " + std::to_string(int(role)) + (group == QPalette::Disabled ? " (disabled)" : ""),
            widget->palette().color(group, role));
    }
    for (const QColor& colour : styleSheetColours(widget->styleSheet()))
        entry.colours.emplace_back("style sheet", colour);
    return entry;
}

// The colours of top and of every widget inside it, shown or hidden.
inline std::vector<WidgetColours> widgetColours(QWidget* top) {
    std::vector<WidgetColours> result{coloursOf(top)};
    for (QWidget* child : top->findChildren<QWidget*>()) result.push_back(coloursOf(child));
    return result;
}

// The picture of top, with the brand images blanked out: their colours are the artwork's, not the theme's.
inline QImage pictureOf(QWidget* top) {
    if (!top->isVisible()) return {};
    QPixmap grabbed = top->grab();
    QImage picture = grabbed.toImage().convertToFormat(QImage::Format_RGB32);
    double scale = grabbed.devicePixelRatio();
    for (QWidget* widget : top->findChildren<QWidget*>()) {
        QString kind = QString::fromLatin1(widget->metaObject()->className());
        if (!widget->isVisible() ||
            (kind != QStringLiteral("norvane::BrandLogo") && kind != QStringLiteral("norvane::BrandMark")))
            continue;
        QRect area(widget->mapTo(top, QPoint(0, 0)) * scale, widget->size() * scale);
        for (int y = std::max(0, area.top()); y <= std::min(picture.height() - 1, area.bottom()); ++y) {
            QRgb* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = std::max(0, area.left()); x <= std::min(picture.width() - 1, area.right()); ++x)
                line[x] = 0xFF000001u;
        }
    }
    return picture;
}

// Every trace of the old theme after change has run: a palette or style-sheet colour of a widget, or a
// filled area of at least minimumArea pixels, that kept an old colour whose role the new theme changed,
// and any colour of the old theme that the new one does not have at all. Each trace names the widget or the
// area, and the old roles.
inline std::vector<std::string> themeSwitchTraces(QWidget* top, const std::function<void()>& change,
                                                  int minimumArea = 12) {
    std::vector<std::string> traces;
    QApplication::processEvents();
    const Theme old = ThemeController::current();
    std::vector<WidgetColours> before = widgetColours(top);
    QImage pictureBefore = pictureOf(top);
    change();
    const Theme now = ThemeController::current();
    QApplication::processEvents();
    if (!waitForThemeFade(top))
        traces.push_back(describe(top) + ": the fade of the theme change did not end");
    StaleColours stale(old, now);
    if (stale.empty()) return traces;

    // One line per widget and kind of colour, naming the old roles found.
    std::map<std::string, std::set<std::string>> found;
    for (const WidgetColours& earlier : before) {
        if (!earlier.widget) continue;
        WidgetColours later = coloursOf(earlier.widget);
        for (std::size_t index = 0; index < earlier.colours.size() && index < later.colours.size(); ++index) {
            const auto& [where, colour] = later.colours[index];
            if (colour.rgb() != earlier.colours[index].second.rgb()) continue;
            if (const std::string* role = stale.role(colour)) {
                found[describe(earlier.widget) + ": " + (where == "style sheet" ? "style sheet" : "palette") +
                      " kept the old"]
                    .insert(*role);
            }
        }
    }
    for (const WidgetColours& entry : widgetColours(top)) {
        for (const auto& [where, colour] : entry.colours) {
            if (stale.oldOnly(colour)) {
                found[describe(entry.widget) + ": " + (where == "style sheet" ? "style sheet" : "palette") +
                      " holds the old"]
                    .insert(*stale.role(colour));
            }
        }
    }
    for (const auto& [what, roles] : found) {
        std::string names;
        for (const std::string& role : roles) names += (names.empty() ? " " : ", ") + role;
        traces.push_back(what + names);
    }

    QImage pictureAfter = pictureOf(top);
    struct Area {
        int count = 0;
        QRect bounds;
    };
    std::map<std::string, Area> areas;
    bool sameSize = pictureBefore.size() == pictureAfter.size();
    for (int y = 0; y < pictureAfter.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(pictureAfter.constScanLine(y));
        const QRgb* lineBefore =
            sameSize ? reinterpret_cast<const QRgb*>(pictureBefore.constScanLine(y)) : nullptr;
        const QRgb* lineBelow = y + 1 < pictureAfter.height()
                                    ? reinterpret_cast<const QRgb*>(pictureAfter.constScanLine(y + 1))
                                    : nullptr;
        for (int x = 0; x + 1 < pictureAfter.width(); ++x) {
            // Only filled areas, at least two by two pixels of one colour: the edges of text and lines blend
            // into colours that may be a role's by chance.
            if (!lineBelow || line[x + 1] != line[x] || lineBelow[x] != line[x] ||
                lineBelow[x + 1] != line[x])
                continue;
            QColor pixel = QColor::fromRgb(line[x]);
            bool kept = lineBefore && lineBefore[x] == line[x];
            if (!(kept && stale.role(pixel)) && !stale.oldOnly(pixel)) continue;
            Area& area = areas[*stale.role(pixel)];
            ++area.count;
            area.bounds |= QRect(x, y, 1, 1);
        }
    }
    for (const auto& [role, area] : areas) {
        if (area.count < minimumArea) continue;
        const QRect& box = area.bounds;
        traces.push_back(describe(top) + ": " + std::to_string(area.count) + " pixels in the old " + role +
                         " within x " + std::to_string(box.left()) + "-" + std::to_string(box.right()) +
                         ", y " + std::to_string(box.top()) + "-" + std::to_string(box.bottom()));
    }
    return traces;
}

// What switching top to dark and back to light leaves behind, under "to dark:" and "to light:"; empty when
// neither switch leaves a trace.
inline std::string themeRoundTripTraces(QWidget* top, ThemeController& controller) {
    std::string all;
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        const std::vector<std::string> traces = themeSwitchTraces(top, [&] { controller.force(mode); });
        if (traces.empty()) continue;
        all += mode == ThemeMode::dark ? "to dark:\n" : "to light:\n";
        for (const std::string& trace : traces) all += trace + "\n";
    }
    return all;
}

}  // namespace norvane::test
