/*
 * Builds the light and the dark set of colours, turns a set into a Fusion palette and a style
 * sheet, and switches the running application between the two. ThemeController decides from its
 * mode and the last system setting which set is shown; apply() then replaces theme_, hands the
 * palette and the style sheet to the application and emits changed(). SystemSchemeWatcher supplies
 * the system setting, first from the environment and later from the desktop portal, through
 * setSystemDark(). Widgets that paint themselves read the result through
 * ThemeController::current(). With a deferred start the style sheet and the portal wait for
 * finishDeferred().
 */
#include "ui/shell/theme.h"

#include <QApplication>
#if !defined(_WIN32)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#endif
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSettings>
#include <QStyleFactory>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "platform/app_theme.h"

namespace norvane {
namespace {

// The tonal roles in the order of the table that scripts/colours/derive.mjs prints.
struct TonalRoles {
    // The included table fills these fields by position, and all of them have the same type: a
    // field moved here without moving its column still compiles and swaps two colours.
    std::uint32_t secondaryContainer, onSecondaryContainer, primaryContainer, onPrimaryContainer,
        surfaceContainerLow, surfaceContainer, surfaceContainerHighest, onSurfaceVariant, error, onError,
        errorContainer, onErrorContainer, outline, outlineVariant, inverseSurface, inverseOnSurface;
};

// Row 0 is the light theme and row 1 the dark one, as common() indexes them.
constexpr std::array<TonalRoles, 2> tonalRoles = {{
#include "ui/shell/tonal_roles.inc"
}};

// The top byte is the alpha, which fromRgba keeps: 0x52000000 is black at 82 of 255, about 32 %.
QColor argb(std::uint32_t value) { return QColor::fromRgba(value); }

// Fills the roles that come from the table and the brand colours that both themes share. The
// surface, on-surface, page, scrim, date and status colours stay invalid here until the builders
// set them, and the divider until finish().
Theme common(bool dark) {
    const TonalRoles& roles = tonalRoles[dark ? 1 : 0];
    Theme theme;
    theme.dark = dark;
    theme.primary = argb(0xFF086AFF);
    theme.onPrimary = argb(0xFFFFFFFF);
    theme.secondary = argb(0xFF3BA7FF);
    theme.primaryContainer = argb(roles.primaryContainer);
    theme.onPrimaryContainer = argb(roles.onPrimaryContainer);
    theme.secondaryContainer = argb(roles.secondaryContainer);
    theme.onSecondaryContainer = argb(roles.onSecondaryContainer);
    theme.surfaceContainerLow = argb(roles.surfaceContainerLow);
    theme.surfaceContainer = argb(roles.surfaceContainer);
    theme.surfaceContainerHighest = argb(roles.surfaceContainerHighest);
    theme.onSurfaceVariant = argb(roles.onSurfaceVariant);
    theme.error = argb(roles.error);
    theme.onError = argb(roles.onError);
    theme.errorContainer = argb(roles.errorContainer);
    theme.onErrorContainer = argb(roles.onErrorContainer);
    theme.outline = argb(roles.outline);
    theme.outlineVariant = argb(roles.outlineVariant);
    theme.inverseSurface = argb(roles.inverseSurface);
    theme.inverseOnSurface = argb(roles.inverseOnSurface);
    return theme;
}

// Runs last in both builders, because the divider is a copy of an on-surface colour that must
// already be set.
void finish(Theme& theme) {
    theme.divider = theme.onSurface;
    theme.divider.setAlphaF(0.12f);
}

// The surface lightened towards white: the containers of the dark theme stay in the surface's navy family
// instead of the seed's neutral grey.
QColor lifted(const QColor& surface, double amount) {
    // Each channel moves by the given share of its distance to 255, so an amount from 0 to 1
    // cannot leave the range. The dark surface (11, 23, 45) lifted by 0.16 becomes (50, 60, 79).
    auto towardsWhite = [amount](int channel) {
        return int(std::lround(channel + (255 - channel) * amount));
    };
    return QColor(towardsWhite(surface.red()), towardsWhite(surface.green()), towardsWhite(surface.blue()));
}

// Used by typeFont() and by the style sheet's title rule, so a title has the same size whichever
// of the two sets it.
constexpr double titlePointSize = 16;

// The alpha is written from 0 to 255 like the other channels: 0xFF086AFF becomes "rgba(8, 106,
// 255, 255)".
QString css(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// The controller created last, or null when there is none; current() and instance() read it.
ThemeController* running = nullptr;

// Laid over a window while the theme changes: the window's last frame in the old theme, fading out, so
// that the new colours come in over themeChangeMilliseconds instead of at once.
class ThemeFade : public QWidget {
  public:
    // The window owns the overlay as its parent, and the overlay deletes itself when the animation
    // ends, so the caller keeps no pointer to it.
    ThemeFade(QWidget* window, QPixmap frame) : QWidget(window), frame_(std::move(frame)) {
        // fadeShownWindows() finds a running fade by this name; the two must stay equal.
        setObjectName(QStringLiteral("theme-fade"));
        // Clicks go through to the controls beneath, which are already live in the new theme.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(window->rect());
        auto* fade = new QVariantAnimation(this);
        fade->setStartValue(1.0);
        fade->setEndValue(0.0);
        fade->setDuration(themeChangeMilliseconds);
        connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            opacity_ = value.toDouble();
            update();
        });
        // Deleted later and not at once, because the animation that is sending this signal is a
        // child of the overlay.
        connect(fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
        show();
        raise();
        fade->start();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(opacity_);
        // Drawn into the widget's rectangle, so a frame grabbed at a higher pixel ratio still
        // covers exactly the window.
        painter.drawPixmap(rect(), frame_);
    }

  private:
    QPixmap frame_;
    // Starts opaque, so that a paint before the first animation step shows the old frame and not a
    // flash of the new theme.
    double opacity_ = 1.0;
};

}  // namespace

// Keeps the container colours that common() took from the table; the dark theme replaces three of
// them.
Theme buildLightTheme() {
    Theme theme = common(false);
    theme.surface = argb(0xFFFFFFFF);
    theme.onSurface = argb(0xFF222831);
    theme.pageBackground = argb(0xFFF7FAFF);
    theme.scrim = argb(0x52000000);
    theme.doubtfulDate = argb(0xFF9A5B00);
    theme.statusServiceable = argb(0xFF2E7D32);
    theme.statusLimited = argb(0xFFA66F00);
    theme.statusFaulty = argb(0xFFC62828);
    theme.statusUnderRepair = argb(0xFFD35400);
    theme.statusUnknown = argb(0xFF757575);
    finish(theme);
    return theme;
}

Theme buildDarkTheme() {
    Theme theme = common(true);
    theme.surface = argb(0xFF0B172D);
    theme.onSurface = argb(0xFFFFFFFF);
    theme.pageBackground = argb(0xFF0B172D);
    // These three replace the table's values, so they have to follow both common() and the surface
    // they are computed from.
    theme.surfaceContainerLow = lifted(theme.surface, 0.05);
    theme.surfaceContainer = lifted(theme.surface, 0.08);
    theme.surfaceContainerHighest = lifted(theme.surface, 0.16);
    // Black at a third of the light theme's strength would hardly darken the navy page.
    theme.scrim = argb(0x99000000);
    theme.doubtfulDate = argb(0xFFFFC266);
    theme.statusServiceable = argb(0xFF66BB6A);
    theme.statusLimited = argb(0xFFFFCA28);
    theme.statusFaulty = argb(0xFFFF6B6B);
    theme.statusUnderRepair = argb(0xFFFFA726);
    theme.statusUnknown = argb(0xFF9AA3B5);
    finish(theme);
    return theme;
}

// Pairs each colour's name with a pointer to its member, so that code can walk over all roles of
// any Theme. A colour added to Theme has to be added here by hand. The list is built on the first
// call and lives until the program ends, so the reference can be kept.
const std::vector<ThemeColourRole>& themeColourRoles() {
    static const std::vector<ThemeColourRole> roles = {
        {"primary", &Theme::primary},
        {"onPrimary", &Theme::onPrimary},
        {"primaryContainer", &Theme::primaryContainer},
        {"onPrimaryContainer", &Theme::onPrimaryContainer},
        {"secondary", &Theme::secondary},
        {"secondaryContainer", &Theme::secondaryContainer},
        {"onSecondaryContainer", &Theme::onSecondaryContainer},
        {"surface", &Theme::surface},
        {"surfaceContainerLow", &Theme::surfaceContainerLow},
        {"surfaceContainer", &Theme::surfaceContainer},
        {"surfaceContainerHighest", &Theme::surfaceContainerHighest},
        {"onSurface", &Theme::onSurface},
        {"onSurfaceVariant", &Theme::onSurfaceVariant},
        {"error", &Theme::error},
        {"onError", &Theme::onError},
        {"errorContainer", &Theme::errorContainer},
        {"onErrorContainer", &Theme::onErrorContainer},
        {"outline", &Theme::outline},
        {"outlineVariant", &Theme::outlineVariant},
        {"inverseSurface", &Theme::inverseSurface},
        {"inverseOnSurface", &Theme::inverseOnSurface},
        {"pageBackground", &Theme::pageBackground},
        {"divider", &Theme::divider},
        {"scrim", &Theme::scrim},
        {"doubtfulDate", &Theme::doubtfulDate},
        {"statusServiceable", &Theme::statusServiceable},
        {"statusLimited", &Theme::statusLimited},
        {"statusFaulty", &Theme::statusFaulty},
        {"statusUnderRepair", &Theme::statusUnderRepair},
        {"statusUnknown", &Theme::statusUnknown},
    };
    return roles;
}

// The codes are compared exactly, letter case included: "Faulty" or an empty status gets the
// unknown mark.
QColor technicalStatusColor(const Theme& theme, std::string_view status) {
    if (status == "serviceable") return theme.statusServiceable;
    if (status == "limited") return theme.statusLimited;
    if (status == "faulty") return theme.statusFaulty;
    if (status == "under_repair") return theme.statusUnderRepair;
    return theme.statusUnknown;
}

QFont typeFont(TypeRole role) { return typeFont(role, QApplication::font()); }

// Changes a copy, so the base font stays as it was. The factors multiply the base size: small on a
// 10 pt font gives 8.8 pt.
QFont typeFont(TypeRole role, const QFont& base) {
    QFont font = base;
    auto scale = [&font](double factor) {
        // A font whose size was set in pixels reports a point size of -1, so it is scaled in
        // pixels instead: 13 px at 0.88 becomes 11 px.
        if (font.pointSizeF() > 0) {
            font.setPointSizeF(font.pointSizeF() * factor);
        } else {
            // Qt accepts only pixel sizes above zero, hence the floor of 1 for tiny fonts.
            font.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * factor))));
        }
    };
    switch (role) {
        case TypeRole::body:
            break;
        case TypeRole::small:
            scale(0.88);
            break;
        case TypeRole::caption:
            scale(0.92);
            break;
        case TypeRole::title:
            // The one role that ignores the size of the base font; family and weight still come
            // from it.
            font.setPointSizeF(titlePointSize);
            break;
        case TypeRole::tableHeader:
            scale(0.92);
            font.setWeight(QFont::Medium);
            break;
        case TypeRole::rowTitle:
            scale(1.05);
            break;
        case TypeRole::badge:
            scale(0.82);
            font.setBold(true);
            break;
        case TypeRole::symbol:
            scale(1.4);
            break;
        case TypeRole::largeSymbol:
            scale(2.2);
            break;
    }
    return font;
}

// setColor() without a group writes the active, inactive and disabled colours together. The
// disabled text colours are therefore set last, or the general ones would overwrite them.
QPalette paletteOf(const Theme& theme) {
    QPalette palette;
    palette.setColor(QPalette::Window, theme.pageBackground);
    palette.setColor(QPalette::WindowText, theme.onSurface);
    palette.setColor(QPalette::Base, theme.surface);
    palette.setColor(QPalette::AlternateBase, theme.surfaceContainerLow);
    palette.setColor(QPalette::Text, theme.onSurface);
    palette.setColor(QPalette::PlaceholderText, theme.onSurfaceVariant);
    palette.setColor(QPalette::Button, theme.surfaceContainerLow);
    palette.setColor(QPalette::ButtonText, theme.onSurface);
    palette.setColor(QPalette::BrightText, theme.error);
    palette.setColor(QPalette::Highlight, theme.primary);
    palette.setColor(QPalette::HighlightedText, theme.onPrimary);
    palette.setColor(QPalette::Link, theme.primary);
    // The style sheet gives tooltips the same two colours; the palette covers the time before a
    // deferred style sheet is set.
    palette.setColor(QPalette::ToolTipBase, theme.inverseSurface);
    palette.setColor(QPalette::ToolTipText, theme.inverseOnSurface);
    palette.setColor(QPalette::Light, theme.surfaceContainerHighest);
    palette.setColor(QPalette::Midlight, theme.surfaceContainer);
    palette.setColor(QPalette::Mid, theme.outlineVariant);
    palette.setColor(QPalette::Dark, theme.outline);
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0, 80));
    QColor disabled = theme.onSurface;
    disabled.setAlphaF(0.38f);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

// The rules select buttons and labels by dynamic properties such as filled, link or role. Qt
// evaluates these when it polishes a widget, so a property changed after that needs a new polish
// to show.
QString styleSheetOf(const Theme& theme) {
    QColor disabledFill = theme.onSurface;
    disabledFill.setAlphaF(0.12f);
    QColor disabledText = theme.onSurface;
    disabledText.setAlphaF(0.38f);
    // The brand blue is too dark for text on the dark surface; the lighter brand blue reads there.
    QColor accentText = theme.dark ? theme.secondary : theme.primary;
    // A tint at 8 %, so that whatever lies under the button still shows through.
    QColor hover = theme.primary;
    hover.setAlphaF(0.08f);
    // The two arg() calls take nine values each, and each call fills the nine lowest place markers
    // still in the text: first %1 to %9, then %10 to %18. If every use of one number is removed,
    // the later values move to the wrong markers, so renumber the text and the lists together. The
    // focus rules keep border plus padding constant: a plain button has 1 + 18 px at its sides and
    // 2 + 17 px with focus, a filled one 0 + 18 px and 2 + 16 px.
    return QStringLiteral(
               "QPushButton { border-radius: 10px; padding: 8px 18px; min-height: 22px; border: 1px solid %1;"
               " background: transparent; color: %2; }"
               "QPushButton:hover { background: %3; }"
               "QPushButton[filled=\"true\"] { background: %4; color: %5; border: none; }"
               "QPushButton[filled=\"true\"]:hover { background: %6; }"
               "QPushButton:disabled { color: %7; border-color: %8; }"
               "QPushButton[filled=\"true\"]:disabled { background: %8; color: %7; }"
               "QPushButton[text-button=\"true\"] { border: none; padding: 8px 12px; }"
               // The text button: no frame, only its label and the hover tint.
               "QPushButton[flat=\"true\"] { border: none; background: transparent; padding: 8px 12px; }"
               "QPushButton[flat=\"true\"]:hover { background: %3; }"
               "QLineEdit, QComboBox, QPlainTextEdit, QSpinBox { border: 1px solid %1; border-radius: 10px;"
               " padding: 8px 10px; background: %9; color: %10; min-height: 22px; }"
               // The thicker frame of a focused field takes a pixel of its padding, so focus moves nothing.
               "QLineEdit:focus, QComboBox:focus, QPlainTextEdit:focus, QSpinBox:focus { border: 2px solid "
               "%4; padding: 7px 9px; }"
               // Styling the drop-down takes away the style's own arrow: the field draws one of the theme.
               "QComboBox::drop-down { border: none; width: 28px; }"
               "QComboBox::down-arrow { image: url(:/assets/controls/arrow-down-%14.png); width: 16px;"
               " height: 16px; }"
               "QLabel[role=\"hint\"] { color: %11; }"
               "QLabel[role=\"error\"] { color: %15; }"
               "QPushButton[tonal=\"true\"] { background: %17; color: %18; border: none; }"
               "QToolButton#expander-header { border: none; background: transparent; padding: 4px 0; }"
               "QLabel[role=\"title\"] { font-size: %16pt; }"
               "QPushButton[link=\"true\"] { border: none; padding: 0; min-height: 0; background: "
               "transparent;"
               " color: %2; text-decoration: underline; }"
               "QPushButton[compact=\"true\"] { border: none; padding: 2px 6px; min-height: 0; }"
               "QLabel[role=\"link\"] { color: %2; }"
               // A focused control is ringed in the accent; the ring takes its width out of the padding, so
               // nothing moves when the focus does.
               "QPushButton:focus { border: 2px solid %2; padding: 7px 17px; }"
               "QPushButton[filled=\"true\"]:focus { border: 2px solid %10; padding: 6px 16px; }"
               "QPushButton[text-button=\"true\"]:focus, QPushButton[flat=\"true\"]:focus { border: 2px "
               "solid %2;"
               " padding: 6px 10px; }"
               "QPushButton[compact=\"true\"]:focus { border: 2px solid %2; padding: 0 4px; }"
               "QPushButton[link=\"true\"]:focus { border: none; border-bottom: 2px solid %2; }"
               "QToolButton:focus { border: 2px solid %2; border-radius: 8px; }"
               "QCheckBox:focus, QRadioButton:focus { border: 2px solid %2; border-radius: 6px; }"
               "QListView:focus, QTreeView:focus { border: 2px solid %2; border-radius: 6px; }"
               "QToolTip { background: %12; color: %13; border: none; padding: 4px 8px; }")
        .arg(css(theme.outline), css(accentText), css(hover), css(theme.primary), css(theme.onPrimary),
             css(theme.primary.lighter(115)), css(disabledText), css(disabledFill), css(theme.surface))
        .arg(css(theme.onSurface), css(theme.onSurfaceVariant), css(theme.inverseSurface),
             css(theme.inverseOnSurface), theme.dark ? QStringLiteral("dark") : QStringLiteral("light"),
             css(theme.error), QString::number(titlePointSize), css(theme.secondaryContainer),
             css(theme.onSecondaryContainer));
}

// Any other number, such as 0 or 3, gives no answer, and takePortal() then asks the setting
// without the portal.
std::optional<bool> darkFromPortalValue(unsigned value) {
    if (value == 1) return true;
    if (value == 2) return false;
    return std::nullopt;
}

namespace {

// Qt hands out the number at run time. The static keeps the first one, so that finishDeferred()
// and event() mean the same type on every call.
QEvent::Type connectPortalEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

}  // namespace

// Looks for "dark" anywhere in the name and in any letter case; an empty name counts as light.
bool darkFromGtkThemeName(const QString& name) { return name.toLower().contains(QStringLiteral("dark")); }

// Reads the desktop portal's colour scheme without blocking and follows its changes; without a portal falls
// back to the GTK theme that GTK_THEME or the GTK settings file name.
class SystemSchemeWatcher : public QObject {
    Q_OBJECT

  public:
    explicit SystemSchemeWatcher(ThemeController& controller)
        : QObject(&controller), controller_(controller) {
        // Reaches ThemeController::apply() while the controller is still being built, or is inside
        // force(), and before its watcher_ is set. In system mode the first theme is applied by
        // this call.
        controller_.setSystemDark(settingWithoutPortal());
    }

    // Connecting to the session bus starts QtDBus's thread and waits for the bus: done after the first frame
    // when the controller defers its work, at once otherwise.
    void connectPortal() {
        // Set before the bus is tried, so a later call neither subscribes and reads again nor
        // retries a bus that was missing.
        if (connected_) return;
        connected_ = true;
#if !defined(_WIN32)
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Without a bus the setting read in the constructor stays in force.
        if (!bus.isConnected()) return;
        // Subscribed before the value is read, so that a change made while the answer is on its
        // way is not lost.
        bus.connect(service, path, settingsInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(onSettingChanged(QString, QString, QDBusVariant)));
        QDBusMessage read =
            QDBusMessage::createMethodCall(service, path, settingsInterface, QStringLiteral("Read"));
        read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
        // Gives up after 2000 ms. The watcher is a child of this object, so no answer arrives once
        // the object is gone.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            QDBusPendingReply<QDBusVariant> reply = *call;
            call->deleteLater();
            // No portal, no such setting or a timeout: the theme stays as it is.
            if (reply.isError()) return;
            // Read wraps the value in one more variant.
            QVariant value = reply.value().variant();
            if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
            takePortal(value);
        });
#endif
    }

#if !defined(_WIN32)
  public Q_SLOTS:
    // QtDBus connects signals only to slots named in this old form.
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
        // The signal arrives for the portal's other settings too; only the colour scheme matters
        // here.
        if (group == QStringLiteral("org.freedesktop.appearance") && key == QStringLiteral("color-scheme")) {
            takePortal(value.variant());
        }
    }
#endif

  private:
    static constexpr const char* service = "org.freedesktop.portal.Desktop";
    static constexpr const char* path = "/org/freedesktop/portal/desktop";
    static constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";

    // Both the first answer and later changes end here. A 1 makes the system dark and a 2 light; a
    // 0 reads the setting without the portal afresh. A value that is no number changes nothing.
    void takePortal(const QVariant& value) {
        bool ok = false;
        unsigned scheme = value.toUInt(&ok);
        if (!ok) return;
        std::optional<bool> dark = darkFromPortalValue(scheme);
        controller_.setSystemDark(dark.value_or(settingWithoutPortal()));
    }

    // The first source that answers wins: the Windows app setting on Windows, elsewhere GTK_THEME,
    // then the GTK 3 settings file, where the prefer-dark switch goes before the theme's name.
    // With none of them the result is light.
    static bool settingWithoutPortal() {
#if defined(Q_OS_WIN)
        return appsUseDarkTheme().value_or(false);
#endif
        QString name = qEnvironmentVariable("GTK_THEME");
        // A name given here ends the search even when it reads as light, so the settings file
        // cannot turn it dark.
        if (!name.isEmpty()) return darkFromGtkThemeName(name);
        QString file = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (file.isEmpty()) file = QDir::homePath() + QStringLiteral("/.config");
        file += QStringLiteral("/gtk-3.0/settings.ini");
        if (!QFile::exists(file)) return false;
        QSettings settings(file, QSettings::IniFormat);
        // A missing key, "0" and "false" read as false; "1" and "true" both read as true.
        if (settings.value(QStringLiteral("Settings/gtk-application-prefer-dark-theme")).toBool())
            return true;
        return darkFromGtkThemeName(settings.value(QStringLiteral("Settings/gtk-theme-name")).toString());
    }

    // Outlives this object, because the controller is its parent.
    ThemeController& controller_;
    bool connected_ = false;
};

// theme_ starts as the light theme, so current() has valid colours even before the first apply().
ThemeController::ThemeController(QApplication& application, ThemeStart start, QObject* parent)
    : QObject(parent), application_(application), theme_(buildLightTheme()) {
    // Set first, so that widgets which react to the palette change in apply() already get this
    // controller's theme from current().
    running = this;
    application_.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Compared exactly; any other value, or none, leaves the mode at following the system.
    QString forced = qEnvironmentVariable("NORVANE_THEME");
    if (forced == QStringLiteral("dark")) {
        mode_ = ThemeMode::dark;
    } else if (forced == QStringLiteral("light")) {
        mode_ = ThemeMode::light;
    }
    // Has to come before the watcher is created: its constructor leads to apply(), which looks at
    // deferred_ to decide whether to set the style sheet.
    if (start == ThemeStart::afterFirstFrame) {
        deferred_ = true;
        application_.installEventFilter(this);
        // A window that is never painted (minimised) gets it a moment later.
        QTimer::singleShot(250, this, &ThemeController::finishDeferred);
    }
    if (mode_ == ThemeMode::system) {
        watcher_ = new SystemSchemeWatcher(*this);
        if (!deferred_) watcher_->connectPortal();
    }
    // The first application of a forced mode. In system mode the watcher has already caused one,
    // and this call returns early.
    apply();
}

// A controller created after this one stays registered.
ThemeController::~ThemeController() {
    if (running == this) running = nullptr;
}

// The reference points at the controller's own theme_, which apply() overwrites: its colours
// change with the theme, and it must not be used after the controller is gone.
const Theme& ThemeController::current() {
    static const Theme fallback = buildLightTheme();
    return running ? running->theme_ : fallback;
}

ThemeController* ThemeController::instance() { return running; }

// The mode is set before the watcher is created, so that the setting the watcher reports at once
// is applied. A watcher once created stays when a mode is forced later.
void ThemeController::force(ThemeMode mode) {
    mode_ = mode;
    if (mode_ == ThemeMode::system && !watcher_) {
        watcher_ = new SystemSchemeWatcher(*this);
        if (!deferred_) watcher_->connectPortal();
    }
    apply();
}

// Remembered even while a mode is forced, so that a return to system mode shows the latest setting
// without asking again.
void ThemeController::setSystemDark(bool dark) {
    systemDark_ = dark;
    if (mode_ == ThemeMode::system) apply();
}

void ThemeController::apply() {
    bool dark = mode_ == ThemeMode::dark || (mode_ == ThemeMode::system && systemDark_);
    bool first = !applied_;
    // A repeated report of the same setting costs no new style sheet and starts no fade. The very
    // first call goes on even when light is wanted and theme_ is already light, because nothing
    // has been given to the application yet.
    if (!first && dark == theme_.dark) return;
    // Must come before theme_ and the palette change: it grabs the windows as they look in the old
    // theme.
    if (!first) fadeShownWindows();
    applied_ = true;
    // Replaced before the palette and changed() reach the widgets, which read the new colours from
    // here.
    theme_ = dark ? buildDarkTheme() : buildLightTheme();
    application_.setPalette(paletteOf(theme_));
    // While the start is deferred the style sheet is left out; finishDeferred() makes it from
    // whatever theme is shown by then.
    if (!deferred_) application_.setStyleSheet(styleSheetOf(theme_));
    Q_EMIT changed();
}

// Called by the timer and by each paint queued before the filter was removed; only the first call
// does the work.
void ThemeController::finishDeferred() {
    if (!deferred_) return;
    deferred_ = false;
    application_.removeEventFilter(this);
    application_.setStyleSheet(styleSheetOf(theme_));
    // Connecting waits for the session bus on this thread (and loads the D-Bus library): posted below every
    // other event, repaints included, so that it waits for a moment with nothing else to do instead of
    // holding up the start-up's steps and the next frame. The answer comes asynchronously all the same.
    if (watcher_)
        QCoreApplication::postEvent(this, new QEvent(connectPortalEvent()), Qt::LowEventPriority - 1);
}

// The second half of the deferred start: connects the portal when the event posted by
// finishDeferred() is delivered.
bool ThemeController::event(QEvent* event) {
    if (event->type() == connectPortalEvent()) {
        if (watcher_) watcher_->connectPortal();
        return true;
    }
    return QObject::event(event);
}

// Sees the events of every object in the application until finishDeferred() removes it. It only
// watches: the paint event goes on to its widget, and the work is queued because polishing here
// would hold up that very frame.
bool ThemeController::eventFilter(QObject* watched, QEvent* event) {
    // Queued at the frame's first paint, it runs right after the frame and before what its painting queues.
    if (deferred_ && event->type() == QEvent::Paint)
        QMetaObject::invokeMethod(this, &ThemeController::finishDeferred, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

void ThemeController::fadeShownWindows() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // A window that is hidden, minimised or without an area has no old frame to fade from.
        if (!window->isVisible() || window->isMinimized() || window->size().isEmpty()) continue;
        // A fade still running is replaced by one from the frame shown now.
        for (QWidget* running :
             window->findChildren<QWidget*>(QStringLiteral("theme-fade"), Qt::FindDirectChildrenOnly)) {
            // Deleted at once and not later, or the grab below would paint the half-faded old
            // frame into the new one.
            delete running;
        }
        // The grab is taken before the overlay exists, and the window then owns the overlay.
        new ThemeFade(window, window->grab());
    }
}

}  // namespace norvane

#include "theme.moc"
