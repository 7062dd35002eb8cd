#include "ui/shell/application_font.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <QWindow>

namespace norvane {
namespace {

QImage drawn(const QFont& font) {
    QImage image(320, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(4, 28, QStringLiteral("Найдено: 10.0007 Код — Qy"));
    return image;
}

// The offscreen platform names the generic "Sans Serif", which Qt's font database holds for Latin text only.
QString genericFamily() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(); }

// Restores the application font a test changes.
class ApplicationFontTest : public testing::Test {
  protected:
    void SetUp() override {
        if (installedFaceFor(genericFamily()).isEmpty())
            GTEST_SKIP() << "Qt draws Russian text in the desktop's font " << genericFamily().toStdString();
    }
    void TearDown() override { QApplication::setFont(saved_); }

  private:
    QFont saved_ = QApplication::font();
};

TEST_F(ApplicationFontTest, AFamilyQtCannotDrawRussianInGetsTheFaceQtsOwnSearchEndsOn) {
    const QString face = installedFaceFor(genericFamily());
    ASSERT_FALSE(face.isEmpty());
    EXPECT_TRUE(QFontDatabase::families().contains(face));
    QFont generic = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    QFont named = generic;
    named.setFamilies({face});
    EXPECT_EQ(QFontInfo(generic).family(), face);
    // The same face with the same rendering: what the desktop's font showed is what the named face shows.
    EXPECT_EQ(drawn(generic), drawn(named));
    for (const QString& family : {QStringLiteral("Шрифт, которого нет"), QStringLiteral("sans-serif")}) {
        const QString other = installedFaceFor(family);
        EXPECT_TRUE(QFontDatabase::families().contains(other)) << family.toStdString();
    }
    struct Untouched {
        QString family;
        const char* what;
    };
    for (const Untouched& check : {Untouched{face, "an installed family"},
                                   Untouched{face.toUpper(), "an installed family in other letters"},
                                   Untouched{QString(), "no family"}}) {
        EXPECT_TRUE(installedFaceFor(check.family).isEmpty()) << check.what;
    }
    // Every family Qt draws Russian in keeps its own faces, also where the configuration's first name of
    // the face differs (a condensed family is a second name of its font).
    for (const QString& family : QFontDatabase::families(QFontDatabase::Cyrillic)) {
        EXPECT_TRUE(installedFaceFor(family).isEmpty()) << family.toStdString();
    }
}

TEST_F(ApplicationFontTest, TheSettledFaceIsTheApplicationsAndFollowsTheDesktopsThemeChanges) {
    const QFont before = QApplication::font();
    const QString face = installedFaceFor(before.family());
    ASSERT_FALSE(face.isEmpty());
    // Nothing prepared, or an installed family: the font stays as it is.
    settleApplicationFont(*qApp);
    EXPECT_EQ(QApplication::font(), before);
    prepareApplicationFont(face);
    settleApplicationFont(*qApp);
    EXPECT_EQ(QApplication::font(), before);

    prepareApplicationFont(before.family());
    settleApplicationFont(*qApp);
    EXPECT_EQ(QApplication::font().families(), QStringList{face});
    EXPECT_EQ(QApplication::font().pointSizeF(), before.pointSizeF());
    EXPECT_EQ(QApplication::font().weight(), before.weight());

    // Named by the application, the font is set again from the desktop's at its theme's change.
    QFont other = QApplication::font();
    other.setPointSizeF(before.pointSizeF() * 2);
    QApplication::setFont(other);
    QWidget window;
    window.winId();
    QEvent change(QEvent::ThemeChange);
    QCoreApplication::sendEvent(window.windowHandle(), &change);
    EXPECT_EQ(QApplication::font().families(), QStringList{face});
    EXPECT_EQ(QApplication::font().pointSizeF(), before.pointSizeF());
}

}  // namespace
}  // namespace norvane
