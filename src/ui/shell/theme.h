#pragma once

// The two themes of the application: every colour role the screens use, the Fusion palette and the style
// sheet made from them, and the one place that knows which theme is shown now.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <optional>
#include <string_view>
#include <vector>

class QApplication;
class QPalette;

namespace norvane {

struct Theme {
    bool dark = false;
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondary;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor surface;
    QColor surfaceContainerLow;
    QColor surfaceContainer;
    QColor surfaceContainerHighest;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor error;
    QColor onError;
    QColor errorContainer;
    QColor onErrorContainer;
    QColor outline;
    QColor outlineVariant;
    QColor inverseSurface;
    QColor inverseOnSurface;
    QColor pageBackground;
    // The on-surface colour at 12 % opacity.
    QColor divider;
    // Laid over the window behind a sheet or a dialog.
    QColor scrim;
    // A date that is estimated or coarser than it should be.
    QColor doubtfulDate;
    // The marks of the technical statuses; each stands at least 3:1 against every surface a row lies on.
    QColor statusServiceable;
    QColor statusLimited;
    QColor statusFaulty;
    QColor statusUnderRepair;
    QColor statusUnknown;
};

// A colour role of the theme, for widgets that read the colour when they paint, so that a theme change
// reaches them: label->setColour(&Theme::onSurfaceVariant).
using ThemeColour = QColor Theme::*;

struct ThemeColourRole {
    const char* name;
    ThemeColour colour;
};
// Every colour role of the theme.
const std::vector<ThemeColourRole>& themeColourRoles();

// The mark of a technical status code ("serviceable", "limited", "faulty", "under_repair"); any other code
// has the mark of "unknown".
QColor technicalStatusColor(const Theme& theme, std::string_view status);

Theme buildLightTheme();
Theme buildDarkTheme();

QPalette paletteOf(const Theme& theme);
// Buttons and fields with corners of radius 10 and the other shared looks.
QString styleSheetOf(const Theme& theme);

// The sizes and weights of text. Every other size comes from the application font, so that a larger system
// font makes all of them larger.
enum class TypeRole {
    body,
    // Second lines of rows, the status text, and other text beside the main text.
    small,
    // The caption above a field and the error line under it.
    caption,
    // Page, sheet and dialog titles.
    title,
    tableHeader,
    // The name in a tile of a list.
    rowTitle,
    // The count in a badge.
    badge,
    // Arrows and marks drawn as text, such as the back arrow of a page.
    symbol,
    // The mark of the floating action button.
    largeSymbol,
};
QFont typeFont(TypeRole role);
// The same on a base font other than the application's.
QFont typeFont(TypeRole role, const QFont& base);

enum class ThemeMode { system, light, dark };

// How long a shown window takes to pass from the old theme's colours to the new ones.
inline constexpr int themeChangeMilliseconds = 200;

// afterFirstFrame sets the style sheet and connects to the desktop portal only after the first painted frame,
// the portal when the event loop has nothing else to do. The opening screen needs no style sheet, and
// polishing with it cost that frame a millisecond; every page after the first frame has it. Until the portal
// answers, the system's setting is read from the GTK theme.
enum class ThemeStart { now, afterFirstFrame };

// Holds the shown theme and applies it to the application. Follows the system's light or dark setting
// unless a mode is forced (tests and the screenshot script force one; NORVANE_THEME=light|dark does too).
class ThemeController : public QObject {
    Q_OBJECT

  public:
    explicit ThemeController(QApplication& application, ThemeStart start = ThemeStart::now,
                             QObject* parent = nullptr);
    ~ThemeController() override;

    // The controller of the running application; a light theme when none exists.
    static const Theme& current();
    static ThemeController* instance();

    ThemeMode mode() const { return mode_; }
    void force(ThemeMode mode);
    // Called by the system watcher with the system's setting.
    void setSystemDark(bool dark);
    bool isDark() const { return theme_.dark; }

  Q_SIGNALS:
    void changed();

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void apply();
    void fadeShownWindows();
    void finishDeferred();

    QApplication& application_;
    ThemeMode mode_ = ThemeMode::system;
    bool applied_ = false;
    bool deferred_ = false;
    bool systemDark_ = false;
    Theme theme_;
    class SystemSchemeWatcher* watcher_ = nullptr;
};

// The reading of the system's setting, split out so that it can be tested without a desktop.
// The portal's org.freedesktop.appearance color-scheme: 1 prefers dark, 2 prefers light, 0 has no preference.
std::optional<bool> darkFromPortalValue(unsigned value);
// A GTK theme name such as "Adwaita:dark" or "Arc-Dark" reads as dark.
bool darkFromGtkThemeName(const QString& name);

}  // namespace norvane
