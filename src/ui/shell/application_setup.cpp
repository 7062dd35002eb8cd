#include "ui/shell/application_setup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "ui/kit/popups.h"
#include "ui/shell/brand.h"

namespace norvane {

bool setUpApplication(QApplication& application) {
    QApplication::setOrganizationName(organisationName);
    QApplication::setApplicationName(productName);
    QApplication::setApplicationDisplayName(productName);
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    registerBrandResources();
    fitPopups(application);
    auto* translator = new QTranslator(&application);
    bool loaded = translator->load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                                   QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (loaded) {
        QApplication::installTranslator(translator);
    } else {
        delete translator;
    }
    return loaded;
}

}  // namespace norvane
