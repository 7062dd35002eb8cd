/*
 * Pins the colours of the light and dark theme, measures their contrast, and checks that a theme
 * switch reaches palettes, style sheets, icons, logos and painted areas. Tests of pure colour
 * values build both themes directly and pass them through the helpers for luminance, contrast,
 * overlay and lightness. Tests of switching go through the one shared ThemeController, whose mode
 * outlives a test, so they set the mode they need at the start. The widest checks hand a shown
 * window and a change to themeSwitchTraces: one test proves that it finds kept colours, and the
 * next relies on it finding none.
 */
#include "ui/shell/theme.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <set>

#include "theme_check.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/field_row.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/spinner.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/text.h"
#include "ui/shell/brand.h"
#include "ui/shell/dates.h"
#include "ui/shell/icons.h"

namespace norvane {
namespace {

// Comparing rgba() rather than rgb() makes the opacity part of the check: the leading FF demands a
// fully opaque colour.
TEST(ThemeTest, BrandRolesAndDerivedRolesOfBothThemes) {
    Theme light = buildLightTheme();
    Theme dark = buildDarkTheme();
    EXPECT_FALSE(light.dark);
    EXPECT_TRUE(dark.dark);
    EXPECT_EQ(light.primary.rgba(), 0xFF086AFFu);
    EXPECT_EQ(dark.primary.rgba(), 0xFF086AFFu);
    EXPECT_EQ(light.onPrimary.rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(light.secondary.rgba(), 0xFF3BA7FFu);
    EXPECT_EQ(light.surface.rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(dark.surface.rgba(), 0xFF0B172Du);
    EXPECT_EQ(light.onSurface.rgba(), 0xFF222831u);
    EXPECT_EQ(dark.onSurface.rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(light.pageBackground.rgba(), 0xFFF7FAFFu);
    EXPECT_EQ(dark.pageBackground.rgba(), 0xFF0B172Du);
    // Tonal roles of the seed: the error tones of the scheme (40 light, 80 dark).
    EXPECT_EQ(light.error.rgba(), 0xFFBA1A1Au);
    EXPECT_EQ(dark.error.rgba(), 0xFFFFB4ABu);
    // A QColor stores its channels as integers, so 0.12 need not come back exactly: as an 8-bit
    // step it is 31/255, about 0.1216. Hence the tolerance.
    EXPECT_NEAR(light.divider.alphaF(), 0.12, 0.01);
    // rgb() leaves the opacity out, so this holds for a divider that is the text colour at a lower
    // opacity.
    EXPECT_EQ(light.divider.rgb(), light.onSurface.rgb());
}

// The portal answer has three outcomes: 1 is dark, 2 is light, and 0 or an unknown number such as
// 7 is no answer. A caller can therefore tell "light" from "not said" and must not treat nullopt
// as false without deciding so.
TEST(ThemeTest, SystemSettingIsReadFromThePortalValueOrTheGtkThemeName) {
    EXPECT_EQ(darkFromPortalValue(1), std::optional<bool>(true));
    EXPECT_EQ(darkFromPortalValue(2), std::optional<bool>(false));
    EXPECT_EQ(darkFromPortalValue(0), std::nullopt);
    EXPECT_EQ(darkFromPortalValue(7), std::nullopt);
    // Two spellings count as dark: the variant after a colon and a name ending in "-Dark",
    // whatever the case of the D.
    EXPECT_TRUE(darkFromGtkThemeName("Adwaita:dark"));
    EXPECT_TRUE(darkFromGtkThemeName("Arc-Dark"));
    EXPECT_FALSE(darkFromGtkThemeName("Adwaita"));
    EXPECT_FALSE(darkFromGtkThemeName(""));
}

// Follows the system setting through a switch while widgets are shown, then checks that a forced
// mode outranks it. It leaves the controller forced to light with the system value still dark, so
// a later test cannot rely on system mode being light.
TEST(ThemeTest, SwitchingToDarkRepaintsTheBackgroundTextAndLogo) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    // The mode must be system here: under a forced mode the setSystemDark calls below would not
    // change the shown theme, as the end of this test shows.
    controller->force(ThemeMode::system);
    controller->setSystemDark(false);
    QWidget page;
    page.resize(640, 480);
    AppBar bar(&page);
    auto* logo = new BrandLogo(26);
    bar.setTitle(logo);
    auto* action = new QLabel("Синхронизация");
    bar.addAction(action);
    page.show();
    // Shown before the switch on purpose: its label already holds the light colours and has to be
    // restyled in place.
    SnackBar* snack = SnackBar::show(&page, "Сохранено", "Отменить", {});
    auto* snackText = snack->findChild<QLabel*>("snack-text");
    EXPECT_EQ(page.palette().color(QPalette::Window).rgba(), 0xFFF7FAFFu);
    EXPECT_EQ(page.palette().color(QPalette::WindowText).rgba(), 0xFF222831u);
    EXPECT_EQ(action->palette().color(QPalette::WindowText).rgba(), 0xFF222831u);
    EXPECT_EQ(bar.palette().color(QPalette::Window).rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(logo->imageKey(), ":/assets/brand/logo-horizontal-light.png");
    EXPECT_EQ(snackText->palette().color(QPalette::WindowText), buildLightTheme().inverseOnSurface);
    controller->setSystemDark(true);
    // Runs the events already posted, so that updates delivered that way have arrived before the
    // colours are read.
    QApplication::processEvents();
    EXPECT_TRUE(controller->isDark());
    EXPECT_EQ(page.palette().color(QPalette::Window).rgba(), 0xFF0B172Du);
    EXPECT_EQ(page.palette().color(QPalette::WindowText).rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(action->palette().color(QPalette::WindowText).rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(bar.palette().color(QPalette::Window).rgba(), 0xFF0B172Du);
    // The key names the picture in use, so the change of logo is checked without comparing pixels.
    EXPECT_EQ(logo->imageKey(), ":/assets/brand/logo-horizontal-dark.png");
    // A snack bar shown across the change takes the new colours too.
    EXPECT_EQ(snackText->palette().color(QPalette::WindowText), buildDarkTheme().inverseOnSurface);
    // A forced theme stays whatever the system says.
    controller->force(ThemeMode::light);
    controller->setSystemDark(true);
    EXPECT_FALSE(controller->isDark());
}

TEST(ThemeTest, AShownWindowFadesFromTheOldThemeToTheNew) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    controller->force(ThemeMode::light);
    QWidget shown;
    shown.resize(320, 200);
    shown.show();
    // Never shown, so that the test also covers a window that must get no fade.
    QWidget hidden;
    hidden.resize(320, 200);
    controller->force(ThemeMode::dark);
    // Looks the fade up afresh on each call, among direct children only. Use this rather than a
    // stored pointer after a further change or a wait, since the fade widget may have been deleted
    // by then.
    auto fadeOf = [](QWidget& window) {
        return window.findChild<QWidget*>("theme-fade", Qt::FindDirectChildrenOnly);
    };
    QWidget* fade = fadeOf(shown);
    ASSERT_NE(fade, nullptr);
    EXPECT_TRUE(fade->isVisible());
    // The fade is a child of the window, so its geometry is in the window's own coordinates and
    // equals rect() when it covers the whole window.
    EXPECT_EQ(fade->geometry(), shown.rect());
    // Clicks pass through to the widgets below, so the window stays usable while it fades.
    EXPECT_TRUE(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(fadeOf(hidden), nullptr);
    // A second change during the fade starts again from the frame shown then: one fade at a time.
    controller->force(ThemeMode::light);
    // Counts the matches, because findChild returns one match and would hide a second fade.
    EXPECT_EQ(shown.findChildren<QWidget*>("theme-fade", Qt::FindDirectChildrenOnly).size(), 1);
    // qWaitFor keeps the event loop running, which an animation needs in order to advance, and
    // returns as soon as the fade is gone. Five times the fade's length is only the limit.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fadeOf(shown) == nullptr; }, 5 * themeChangeMilliseconds));
    // Forcing the theme already shown changes nothing and fades nothing.
    controller->force(ThemeMode::light);
    // The wait above has seen the old fade go, so a fade found here could only come from this last
    // call.
    EXPECT_EQ(fadeOf(shown), nullptr);
}

TEST(ThemeTest, BrandImagesAreCompiledIn) {
    for (const char* key :
         {":/assets/brand/mark.svg", ":/assets/brand/logo-horizontal-light.png",
          ":/assets/brand/logo-horizontal-dark.png", ":/brand-rendered/logo-horizontal-light.argb32",
          ":/brand-rendered/logo-horizontal-dark.argb32"}) {
        // A path that starts with ":/" is looked up in the resources built into the program, not
        // on disk. The streamed key names the missing one.
        EXPECT_TRUE(QFile::exists(key)) << key;
    }
    BrandMark mark(96);
    EXPECT_EQ(mark.size(), QSize(96, 96));
    EXPECT_EQ(mark.accessibleName(), "Norvane");
    BrandLogo logo(26);
    EXPECT_EQ(logo.height(), 26);
    // The width follows the picture's proportions: at a height of 26 the logo must be wider than
    // 78 pixels, where a square would be 26.
    EXPECT_GT(logo.width(), 26 * 3);
}

// The logos come from the build's decoding of their PNG files: drawn, they equal the PNG drawn as it is, in
// both themes, so the pixels' order, premultiplication and size survive the trip.
TEST(ThemeTest, BrandLogoDrawsThePngsPixels) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        // The mode is set before the logo is made and its key read, so that key, PNG and drawing
        // belong to the same theme.
        controller->force(mode);
        BrandLogo logo(26);
        SCOPED_TRACE(logo.imageKey().toStdString());
        const QPixmap png(logo.imageKey());
        ASSERT_FALSE(png.isNull());
        // Multiplying before dividing matters in whole numbers: a picture of 410 by 100 gives
        // 10660 / 100 = 106, while 410 / 100 * 26 would give 104.
        EXPECT_EQ(logo.size(), QSize(png.width() * 26 / png.height(), 26));
        QImage expected(logo.size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined memory. Both images are cleared the same way, or pixels
        // that nobody draws would differ by chance.
        expected.fill(Qt::transparent);
        {
            QPainter painter(&expected);
            // The scaling must match the logo's own: the comparison below is exact, so another
            // filter would change edge pixels and fail it.
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawPixmap(expected.rect(), png);
        }
        QImage drawn(logo.size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        // DrawChildren without DrawWindowBackground leaves the widget's background out, so the
        // transparent ground stays comparable with the expected image.
        logo.render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_EQ(drawn, expected);
    }
    controller->force(ThemeMode::light);
}

// 96 and 64 come from the build's rendering of the SVG, 50 from the SVG itself: each shows the mark.
TEST(ThemeTest, BrandMarkIsDrawnAtEverySize) {
    for (int size : {96, 64, 50}) {
        SCOPED_TRACE(size);
        BrandMark mark(size);
        const QImage shot = mark.grab().toImage();
        // An assertion, not an expectation, because the reads below need these bounds. It also
        // requires one image pixel per widget pixel.
        ASSERT_EQ(shot.size(), QSize(size, size));
        // Inside the rounded square beside the letter, then on the letter's left stroke.
        EXPECT_EQ(shot.pixel(size * 12 / 96, size / 2), qRgb(0x08, 0x6A, 0xFF));
        // The sample points are given on a grid of 96 and scaled in whole numbers: 28 becomes 18
        // at size 64 and 14 at size 50, both at half the height.
        EXPECT_EQ(shot.pixel(size * 28 / 96, size / 2), qRgb(0xFF, 0xFF, 0xFF));
    }
}

// The relative luminance and contrast ratio of WCAG 2.
double luminance(const QColor& colour) {
    // Turns a stored sRGB channel into linear light: 0 stays 0, 1 stays 1, and 0.5 becomes about
    // 0.214. Near black the curve is a straight line.
    auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white gives 1 and black 0. Opacity is ignored: lay a translucent
    // colour over its ground with over() first.
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    double first = luminance(a);
    double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

// colour laid over base at its own opacity.
QColor over(const QColor& colour, const QColor& base) {
    // Mixes the stored channel values without linearising them and takes base as opaque. Black at
    // 32 % over white gives 0.68 in each channel, and the result is opaque.
    double alpha = colour.alphaF();
    auto mix = [alpha](double top, double bottom) { return top * alpha + bottom * (1 - alpha); };
    return QColor::fromRgbF(float(mix(colour.redF(), base.redF())),
                            float(mix(colour.greenF(), base.greenF())),
                            float(mix(colour.blueF(), base.blueF())));
}

// Holds a pointer to a Theme member instead of a colour, so that one table serves both themes. The
// name appears in failure messages.
struct Surface {
    const char* name;
    ThemeColour colour;
};
// What rows, sheets, dialogs and forms lie on: the page, the surface, and the containers of composition
// rows and sheets.
const Surface surfaces[] = {{"surface", &Theme::surface},
                            {"pageBackground", &Theme::pageBackground},
                            {"surfaceContainerLow", &Theme::surfaceContainerLow},
                            {"surfaceContainer", &Theme::surfaceContainer}};

TEST(ThemeTest, MarksAndTextsThatCarryMeaningStandOutOnEverySurface) {
    struct Mark {
        const char* status;
        double floor;
    };
    // Marks need 3:1 against their surface, texts 4.5:1.
    const Mark marks[] = {{"serviceable", 3.0},  {"limited", 3.0}, {"faulty", 3.0},
                          {"under_repair", 3.0}, {"unknown", 3.0}, {"retired", 3.0}};
    for (const Theme& theme : {buildLightTheme(), buildDarkTheme()}) {
        for (const Surface& surface : surfaces) {
            // The dot binds tighter than the .* operator, so this reads as
            // theme.*(surface.colour).
            const QColor& ground = theme.*surface.colour;
            for (const Mark& mark : marks) {
                SCOPED_TRACE(std::string(theme.dark ? "dark " : "light ") + mark.status + " on " +
                             surface.name);
                // Failing with EXPECT rather than ASSERT lets one run list each status and surface
                // that falls short.
                EXPECT_GE(contrast(technicalStatusColor(theme, mark.status), ground), mark.floor);
            }
            SCOPED_TRACE(std::string(theme.dark ? "dark " : "light ") + surface.name);
            EXPECT_GE(contrast(doubtfulDateColor(theme), ground), 4.5);
            EXPECT_GE(contrast(theme.error, ground), 4.5);
            EXPECT_GE(contrast(theme.onSurfaceVariant, ground), 4.5);
        }
        // The five statuses have five marks; any other code has the mark of "unknown".
        std::set<QRgb> distinct;
        // A set drops duplicates: if two statuses shared a colour, its size would be 4.
        for (const char* status : {"serviceable", "limited", "faulty", "under_repair", "unknown"})
            distinct.insert(technicalStatusColor(theme, status).rgb());
        EXPECT_EQ(distinct.size(), 5u);
        EXPECT_EQ(technicalStatusColor(theme, "retired"), theme.statusUnknown);
    }
}

// Sheets, the table header and composition rows lie on containers of the navy page's own hue, not grey.
TEST(ThemeTest, DarkSurfacesAreOneFamily) {
    Theme dark = buildDarkTheme();
    // The hue is a fraction of a full turn, about 0.61 for the navy surface 0B172D, which is why
    // the tolerance below is written as 10 degrees out of 360.
    const float hue = dark.surface.hsvHueF();
    for (ThemeColour container :
         {&Theme::surfaceContainerLow, &Theme::surfaceContainer, &Theme::surfaceContainerHighest}) {
        const QColor& colour = dark.*container;
        SCOPED_TRACE(colour.name().toStdString());
        EXPECT_NEAR(colour.hsvHueF(), hue, 10.0 / 360);
        // Near grey a hue means little, so a minimum saturation is needed beside the hue check.
        EXPECT_GE(colour.hsvSaturationF(), 0.25f);
        EXPECT_GT(luminance(colour), luminance(dark.surface));
    }
    // With the check in the loop this fixes the whole order: surface, low, container, highest,
    // each lighter than the one before.
    EXPECT_LT(luminance(dark.surfaceContainerLow), luminance(dark.surfaceContainer));
    EXPECT_LT(luminance(dark.surfaceContainer), luminance(dark.surfaceContainerHighest));
}

// CIE lightness, 0 to 100.
double lightness(const QColor& colour) {
    double y = luminance(colour);
    // The two branches meet at a lightness of 8. The navy page has a luminance of about 0.0087,
    // just under the limit of 0.00886, so it takes the straight branch and comes to about 7.9.
    return y > 216.0 / 24389 ? 116 * std::cbrt(y) - 16 : y * 24389.0 / 27;
}

// Behind a sheet or dialog the page itself darkens visibly (by 4 units of lightness, where black at 32 %
// over the navy page gives 3) and its text loses at least 40 % of its contrast.
TEST(ThemeTest, TheScrimDimsThePageInBothThemes) {
    for (const Theme& theme : {buildLightTheme(), buildDarkTheme()}) {
        SCOPED_TRACE(theme.dark ? "dark" : "light");
        EXPECT_GE(lightness(theme.pageBackground) - lightness(over(theme.scrim, theme.pageBackground)), 4.0);
        double shown = contrast(theme.onSurface, theme.pageBackground);
        // The scrim lies over the text as well as the page, so both are dimmed before they are
        // compared. A contrast of 15 may be at most 9 afterwards.
        double dimmed = contrast(over(theme.scrim, theme.onSurface), over(theme.scrim, theme.pageBackground));
        EXPECT_LE(dimmed, shown * 0.6);
        // The sheet's panel stands clear of the dimmed page.
        EXPECT_GT(contrast(theme.surfaceContainerLow, over(theme.scrim, theme.pageBackground)),
                  contrast(theme.surfaceContainerLow, theme.pageBackground));
    }
}

// The style sheet's title rule and typeFont give a title the same size, so a title looks the same
// whichever way it was made.
TEST(ThemeTest, TitleSizeIsTheSameFromTheStyleSheetAndFromTheTypeRole) {
    QWidget page;
    auto* byRule = new QLabel("Новый экземпляр", &page);
    // Set before the label is polished: Qt does not reapply a style sheet by itself when a
    // property that a selector uses changes later.
    byRule->setProperty("role", QStringLiteral("title"));
    page.show();
    // Makes sure the style sheet's font has been applied before it is read.
    byRule->ensurePolished();
    EXPECT_DOUBLE_EQ(byRule->font().pointSizeF(), typeFont(TypeRole::title).pointSizeF());
    QFont base = QApplication::font();
    EXPECT_LT(typeFont(TypeRole::small).pointSizeF(), base.pointSizeF());
    EXPECT_GT(typeFont(TypeRole::rowTitle).pointSizeF(), base.pointSizeF());
    // A base in pixels scales too.
    QFont pixels = base;
    // A font sized in pixels reports a point size of -1, so typeFont has to scale the pixel size
    // in this case.
    pixels.setPixelSize(20);
    EXPECT_LT(typeFont(TypeRole::small, pixels).pixelSize(), 20);
}

// Widgets that keep a colour of their own, each a way to miss a theme change.
class KeptColour : public QWidget {
  public:
    // 40 by 20 is 800 pixels, far above the 12 that themeSwitchTraces needs before it reports an
    // area.
    explicit KeptColour(QColor colour) : colour_(colour) { setFixedSize(40, 20); }

  protected:
    // The colour reaches neither the palette nor a style sheet, so only the comparison of pictures
    // can find it.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour_); }

  private:
    QColor colour_;
};

// Guards the check itself: if it overlooked one of these kinds, the kit test that follows could
// pass without proving anything.
TEST(ThemeTest, TheStaleThemeCheckFindsEveryKindOfKeptColour) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    controller->force(ThemeMode::light);
    const Theme light = buildLightTheme();
    struct Case {
        const char* name;
        // Builds the widget inside the loop, once the light theme is in force again.
        std::function<QWidget*()> make;
    };
    const Case cases[] = {
        {"palette",
         [&] {
             auto* label = new QLabel("текст");
             QPalette own = label->palette();
             // A role set explicitly on a widget is not replaced by the palette it inherits, so
             // the light text colour survives the switch.
             own.setColor(QPalette::WindowText, light.onSurface);
             label->setPalette(own);
             return label;
         }},
        {"style sheet",
         [&] {
             auto* label = new QLabel("текст");
             // name() writes the colour as "#222831", a form that styleSheetColours recognises.
             label->setStyleSheet(QStringLiteral("color: %1;").arg(light.onSurface.name()));
             return label;
         }},
        // A colour the dark theme gives another role: light secondaryContainer is dark onSecondaryContainer.
        {"moved role",
         [&] {
             auto* button = new QPushButton("Создать экземпляр");
             // Because the dark theme has this colour too, it is not reported as belonging to the
             // old theme alone. It is found by staying the same in the same widget across the
             // change.
             button->setStyleSheet(
                 QStringLiteral("QPushButton { background: %1; }").arg(light.secondaryContainer.name()));
             return button;
         }},
        {"painted", [&] { return new KeptColour(light.surfaceContainerLow); }},
        {"row fill",
         [&] {
             auto* row = new TapRow;
             row->setFixedSize(40, 20);
             // Not tappable, so that no hover or focus tint lies over the fill.
             row->setTappable(false);
             // Passes a fixed colour. The kit test below passes a pointer to the role, which can
             // be looked up again in the new theme.
             row->setFill(light.surfaceContainerLow);
             return row;
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The previous case ended in dark. Without this the switch below would change nothing and
        // leave no trace to find.
        controller->force(ThemeMode::light);
        QWidget window;
        window.resize(200, 100);
        auto* layout = new QVBoxLayout(&window);
        // The layout makes the window the widget's parent, so the widget is deleted with the
        // window at the end of each turn.
        layout->addWidget(item.make());
        window.show();
        // The check takes no picture of a window that is not visible, and the two painted cases
        // depend on the picture.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_FALSE(test::themeSwitchTraces(&window, [&] { controller->force(ThemeMode::dark); }).empty());
    }
    controller->force(ThemeMode::light);
}

// Every kit widget, a sheet and both dialogs shown, then the theme switched there and back: nothing keeps a
// colour of the theme it left.
TEST(ThemeTest, ASwitchOfThemeRestylesEveryKitWidget) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    controller->force(ThemeMode::light);
    QWidget window;
    window.resize(900, 700);
    auto* layout = new QVBoxLayout(&window);
    auto* bar = new AppBar;
    bar->setTitle(new QLabel("Реестр"));
    auto* badge = new BadgeButton("Ждут");
    // Count, error, busy, checked and selected states are set here and below, so that the check
    // also meets the colours of these states and not just the resting ones.
    badge->setCount(3);
    bar->addAction(badge);
    layout->addWidget(bar);
    auto* page = new Page;
    new PageBar("Новый экземпляр", page);
    page->setFixedHeight(56);
    layout->addWidget(page);
    layout->addWidget(new Divider);
    auto* code = new QLineEdit;
    code->setObjectName("code");
    auto* row = new FieldRow("Код", code);
    row->setError("Такой код уже есть");
    layout->addWidget(row);
    auto* busy = new BusyButton("Сохранить", "Сохранение…");
    busy->setProperty("filled", true);
    busy->setBusy(true);
    layout->addWidget(busy);
    auto* filter = new Chip(Chip::Kind::filter, "Исправные");
    filter->setChecked(true);
    layout->addWidget(filter);
    layout->addWidget(new SwitchRow("Показывать архив", "Карточки в архиве"));
    auto* segments = new SegmentedChoice({"Год", "Месяц", "День"}, true);
    segments->setSelected(1);
    layout->addWidget(segments);
    auto* tapRow = new TapRow;
    // The role is given, not a colour: a fixed light colour here would be reported as a trace, as
    // in the "row fill" case above.
    tapRow->setFill(&Theme::surfaceContainerLow);
    tapRow->setFixedHeight(30);
    auto* tapLayout = new QHBoxLayout(tapRow);
    auto* name = new ClampLabel("Шкаф управления ШУ-1 с длинным названием", 1);
    name->setColour(&Theme::onSurfaceVariant);
    name->setSmall();
    tapLayout->addWidget(name);
    tapLayout->addWidget(new DateText("около 2015 г.", true));
    layout->addWidget(tapRow);
    auto* strip = new ProgressStrip;
    strip->setValue(0.5);
    layout->addWidget(strip);
    auto* add = new QToolButton;
    add->setIcon(lineIcon(LineIcon::plus, &Theme::onSurface));
    add->setIconSize(QSize(40, 40));
    add->setAutoRaise(true);
    layout->addWidget(add);
    auto* states = new StateSwitch(new QLabel("строки"));
    // Puts the failure view on show in place of the content. Widgets that are not shown still have
    // their palettes and style sheets checked, but not their painted areas.
    states->showFailure("Не удалось загрузить");
    states->setFixedHeight(120);
    layout->addWidget(states);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The sheet, dialogs and snack bar get the window as host and are opened before the first
    // switch, so they have to change colours while open.
    auto* sheet = new BottomSheet(&window, "Новая запись", new QLabel("Содержимое листа"));
    sheet->open();
    MessageDialog::show(&window, "Снять нельзя", "Экземпляр установлен в сборку.");
    ConfirmDialog::ask(&window, "Выйти без сохранения?", "Введённое пропадёт.", "Выйти", "Остаться",
                       [](bool) {});
    SnackBar::show(&window, "Запись сохранена", "Открыть", {}, 60000);

    // Dark comes first because the window starts in light: a switch to the mode already shown
    // would leave nothing to compare.
    for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        std::vector<std::string> traces = test::themeSwitchTraces(&window, [&] { controller->force(mode); });
        std::string all;
        for (const std::string& trace : traces) all += trace + "\n";
        // Needed beside the check for traces: a switch that did nothing would leave no traces
        // either and would look like a success.
        EXPECT_EQ(controller->isDark(), mode == ThemeMode::dark);
        EXPECT_TRUE(traces.empty()) << (mode == ThemeMode::dark ? "to dark:\n" : "to light:\n") << all;
    }
}

// The most opaque pixel of an icon: the colour of its lines.
QColor inkOf(const QIcon& icon, QIcon::Mode mode = QIcon::Normal) {
    // Lines are smoothed, so their edge pixels are partly transparent; the most opaque pixel lies
    // inside a line and shows its colour best. An icon that draws nothing returns transparent.
    QImage image = icon.pixmap(QSize(24, 24), mode).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor ink(Qt::transparent);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > ink.alpha()) ink = pixel;
        }
    }
    return ink;
}

TEST(ThemeTest, AnIconOfAColourRoleIsDrawnInTheShownTheme) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
    controller->force(ThemeMode::light);
    // Made once, under the light theme, and not made again after the switch: the same QIcon has to
    // give dark pixels when asked for a pixmap later.
    QIcon search = lineIcon(LineIcon::search, &Theme::onSurfaceVariant);
    EXPECT_EQ(inkOf(search).rgb(), buildLightTheme().onSurfaceVariant.rgb());
    controller->force(ThemeMode::dark);
    EXPECT_EQ(inkOf(search).rgb(), buildDarkTheme().onSurfaceVariant.rgb());
    QIcon minus = lineIcon(LineIcon::minus, &Theme::onSurface);
    // Compares opacity, not colour: the disabled icon must have less than half the opacity of the
    // normal one.
    EXPECT_LT(inkOf(minus, QIcon::Disabled).alphaF(), inkOf(minus).alphaF() / 2);
    controller->force(ThemeMode::light);
}

TEST(ThemeTest, QtsOwnControlsSpeakRussian) {
    // The box is given only kinds of buttons and no words, so the Russian texts appear only if a
    // translation is already in force when it is made.
    QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Close);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), "Отмена");
    EXPECT_EQ(box.button(QDialogButtonBox::Close)->text(), "Закрыть");
}

}  // namespace
}  // namespace norvane
