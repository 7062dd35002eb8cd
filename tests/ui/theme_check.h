#pragma once

// Finds what a theme change left behind in a window: a palette colour, a style-sheet colour or a painted
// area that belongs to the old theme and not to the new one. Used by the theme-switch tests; give it any
// top-level widget with its screens shown.

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ui/theme.h"

namespace norvane::test {

// The colours of old that new does not have, by their RGB (the alpha of a derived colour such as a
// disabled text does not hide it), each with the name of its role.
inline std::map<QRgb, std::string> oldOnlyColours(const Theme& old, const Theme& now) {
    std::map<QRgb, std::string> result;
    for (const ThemeColourRole& role : themeColourRoles()) {
        result.emplace((old.*role.colour).rgb(), role.name);
    }
    for (const ThemeColourRole& role : themeColourRoles()) result.erase((now.*role.colour).rgb());
    return result;
}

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

// Every trace of old in top and the widgets inside it, after the theme changed from old to now: a palette
// colour of a widget (shown or hidden), a colour in a widget's own style sheet, and an old colour that
// covers at least minimumArea pixels of top's picture (which finds colours that widgets keep and paint).
// The brand images are left out of the picture: their colours are the artwork's, not the theme's.
inline std::vector<std::string> staleThemeTraces(QWidget* top, const Theme& old, const Theme& now,
                                                 int minimumArea = 12) {
    std::vector<std::string> traces;
    std::map<QRgb, std::string> stale = oldOnlyColours(old, now);
    auto staleRole = [&](const QColor& colour) -> const std::string* {
        auto found = stale.find(colour.rgb());
        return found == stale.end() ? nullptr : &found->second;
    };
    QApplication::processEvents();
    if (!waitForThemeFade(top))
        traces.push_back(describe(top) + ": the fade of the theme change did not end");
    std::vector<QWidget*> widgets{top};
    for (QWidget* child : top->findChildren<QWidget*>()) widgets.push_back(child);
    static const QPalette::ColorRole roles[] = {QPalette::Window,
                                                QPalette::WindowText,
                                                QPalette::Base,
                                                QPalette::AlternateBase,
                                                QPalette::Text,
                                                QPalette::PlaceholderText,
                                                QPalette::Button,
                                                QPalette::ButtonText,
                                                QPalette::BrightText,
                                                QPalette::Highlight,
                                                QPalette::HighlightedText,
                                                QPalette::Link,
                                                QPalette::ToolTipBase,
                                                QPalette::ToolTipText,
                                                QPalette::Light,
                                                QPalette::Midlight,
                                                QPalette::Mid,
                                                QPalette::Dark};
    for (QWidget* widget : widgets) {
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Disabled}) {
            for (QPalette::ColorRole role : roles) {
                if (const std::string* name = staleRole(widget->palette().color(group, role))) {
                    traces.push_back(describe(widget) + ": palette role " + std::to_string(int(role)) +
                                     " holds the old " + *name);
                }
            }
        }
        for (const QColor& colour : styleSheetColours(widget->styleSheet())) {
            if (const std::string* name = staleRole(colour)) {
                traces.push_back(describe(widget) + ": style sheet holds the old " + *name);
            }
        }
    }
    if (top->isVisible()) {
        std::vector<QRect> images;
        for (QWidget* widget : widgets) {
            QString kind = QString::fromLatin1(widget->metaObject()->className());
            if (widget->isVisible() && (kind == QStringLiteral("norvane::BrandLogo") ||
                                        kind == QStringLiteral("norvane::BrandMark"))) {
                images.emplace_back(widget->mapTo(top, QPoint(0, 0)), widget->size());
            }
        }
        QPixmap grabbed = top->grab();
        QImage picture = grabbed.toImage().convertToFormat(QImage::Format_RGB32);
        double scale = grabbed.devicePixelRatio();
        std::map<QRgb, int> area;
        for (int y = 0; y < picture.height(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
            for (int x = 0; x < picture.width(); ++x) {
                QRgb pixel = line[x] | 0xFF000000u;
                if (!stale.count(pixel)) continue;
                QPoint at(int(x / scale), int(y / scale));
                bool inImage = std::any_of(images.begin(), images.end(),
                                           [at](const QRect& image) { return image.contains(at); });
                if (!inImage) ++area[pixel];
            }
        }
        for (const auto& [pixel, count] : area) {
            if (count >= minimumArea) {
                traces.push_back(describe(top) + ": " + std::to_string(count) +
                                 " pixels painted in the old " + stale[pixel]);
            }
        }
    }
    return traces;
}

}  // namespace norvane::test
