#include "ui/theme.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "ui/brand.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/overlays.h"

namespace norvane {
namespace {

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
    EXPECT_NEAR(light.divider.alphaF(), 0.12, 0.01);
    EXPECT_EQ(light.divider.rgb(), light.onSurface.rgb());
}

TEST(ThemeTest, SystemSettingIsReadFromThePortalValueOrTheGtkThemeName) {
    EXPECT_EQ(darkFromPortalValue(1), std::optional<bool>(true));
    EXPECT_EQ(darkFromPortalValue(2), std::optional<bool>(false));
    EXPECT_EQ(darkFromPortalValue(0), std::nullopt);
    EXPECT_EQ(darkFromPortalValue(7), std::nullopt);
    EXPECT_TRUE(darkFromGtkThemeName("Adwaita:dark"));
    EXPECT_TRUE(darkFromGtkThemeName("Arc-Dark"));
    EXPECT_FALSE(darkFromGtkThemeName("Adwaita"));
    EXPECT_FALSE(darkFromGtkThemeName(""));
}

TEST(ThemeTest, SwitchingToDarkRepaintsTheBackgroundTextAndLogo) {
    ThemeController* controller = ThemeController::instance();
    ASSERT_NE(controller, nullptr);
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
    SnackBar* snack = SnackBar::show(&page, "Сохранено", "Отменить", {});
    auto* snackText = snack->findChild<QLabel*>("snack-text");
    EXPECT_EQ(page.palette().color(QPalette::Window).rgba(), 0xFFF7FAFFu);
    EXPECT_EQ(page.palette().color(QPalette::WindowText).rgba(), 0xFF222831u);
    EXPECT_EQ(action->palette().color(QPalette::WindowText).rgba(), 0xFF222831u);
    EXPECT_EQ(bar.palette().color(QPalette::Window).rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(logo->imageKey(), ":/assets/brand/logo-horizontal-light.png");
    EXPECT_EQ(snackText->palette().color(QPalette::WindowText), buildLightTheme().inverseOnSurface);
    controller->setSystemDark(true);
    QApplication::processEvents();
    EXPECT_TRUE(controller->isDark());
    EXPECT_EQ(page.palette().color(QPalette::Window).rgba(), 0xFF0B172Du);
    EXPECT_EQ(page.palette().color(QPalette::WindowText).rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(action->palette().color(QPalette::WindowText).rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(bar.palette().color(QPalette::Window).rgba(), 0xFF0B172Du);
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
    QWidget hidden;
    hidden.resize(320, 200);
    controller->force(ThemeMode::dark);
    auto fadeOf = [](QWidget& window) {
        return window.findChild<QWidget*>("theme-fade", Qt::FindDirectChildrenOnly);
    };
    QWidget* fade = fadeOf(shown);
    ASSERT_NE(fade, nullptr);
    EXPECT_TRUE(fade->isVisible());
    EXPECT_EQ(fade->geometry(), shown.rect());
    EXPECT_TRUE(fade->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(fadeOf(hidden), nullptr);
    // A second change during the fade starts again from the frame shown then: one fade at a time.
    controller->force(ThemeMode::light);
    EXPECT_EQ(shown.findChildren<QWidget*>("theme-fade", Qt::FindDirectChildrenOnly).size(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fadeOf(shown) == nullptr; }, 5 * themeChangeMilliseconds));
    // Forcing the theme already shown changes nothing and fades nothing.
    controller->force(ThemeMode::light);
    EXPECT_EQ(fadeOf(shown), nullptr);
}

TEST(ThemeTest, BrandImagesAreCompiledIn) {
    for (const char* key : {":/assets/brand/mark.svg", ":/assets/brand/logo-horizontal-light.png",
                            ":/assets/brand/logo-horizontal-dark.png"}) {
        EXPECT_TRUE(QFile::exists(key)) << key;
    }
    BrandMark mark(96);
    EXPECT_EQ(mark.size(), QSize(96, 96));
    EXPECT_EQ(mark.accessibleName(), "Norvane");
    BrandLogo logo(26);
    EXPECT_EQ(logo.height(), 26);
    EXPECT_GT(logo.width(), 26 * 3);
}

// 96 and 64 come from the build's rendering of the SVG, 50 from the SVG itself: each shows the mark.
TEST(ThemeTest, BrandMarkIsDrawnAtEverySize) {
    for (int size : {96, 64, 50}) {
        SCOPED_TRACE(size);
        BrandMark mark(size);
        const QImage shot = mark.grab().toImage();
        ASSERT_EQ(shot.size(), QSize(size, size));
        // Inside the rounded square beside the letter, then on the letter's left stroke.
        EXPECT_EQ(shot.pixel(size * 12 / 96, size / 2), qRgb(0x08, 0x6A, 0xFF));
        EXPECT_EQ(shot.pixel(size * 28 / 96, size / 2), qRgb(0xFF, 0xFF, 0xFF));
    }
}

TEST(ThemeTest, QtsOwnControlsSpeakRussian) {
    QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Close);
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), "Отмена");
    EXPECT_EQ(box.button(QDialogButtonBox::Close)->text(), "Закрыть");
}

}  // namespace
}  // namespace norvane
