#include "ui/shell/application_font.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>
#include <utility>

#include "platform/font_configuration.h"

namespace norvane {
namespace {

// Written on the loading thread, read on the UI thread after that thread was joined.
QString preparedFace;

// The desktop's font, with the installed face named where Qt cannot draw Russian text in its family.
QFont desktopFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    const QString face = installedFaceFor(font.family());
    if (!face.isEmpty()) font.setFamilies({face});
    return font;
}

// The desktop's theme changes reach the windows; by then Qt has read the desktop's new font.
class DesktopFontFollower : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ThemeChange && watched->isWindowType()) {
            const QFont font = desktopFont();
            if (font != QApplication::font()) QApplication::setFont(font);
        }
        return false;
    }
};

}  // namespace

QString installedFaceFor(const QString& family) {
    if (family.isEmpty()) return {};
    // Qt draws the interface's Russian text in such a family itself (a condensed or localised name of an
    // installed font among them), with no search for a replacement.
    const auto drawsRussian = [](const QString& name) {
        return QFontDatabase::writingSystems(name).contains(QFontDatabase::Cyrillic);
    };
    if (drawsRussian(family)) return {};
    const QString face = QString::fromStdString(matchedFontFamily(family.toStdString(), "ru"));
    if (face.isEmpty() || face.compare(family, Qt::CaseInsensitive) == 0) return {};
    return drawsRussian(face) ? face : QString();
}

void prepareApplicationFont(const QString& family) {
    QFontDatabase::families();
    preparedFace = installedFaceFor(family);
}

void settleApplicationFont(QApplication& application) {
    if (preparedFace.isEmpty()) return;
    QFont font = QApplication::font();
    font.setFamilies({std::exchange(preparedFace, QString())});
    QApplication::setFont(font);
    static const QString name = QStringLiteral("desktop-font-follower");
    if (application.findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* follower = new DesktopFontFollower(&application);
    follower->setObjectName(name);
    application.installEventFilter(follower);
}

}  // namespace norvane
