/*
 * Sets the application's names and default Russian locale, registers the brand images, hooks up
 * the label and pop-up helpers, then installs two translators whose order counts. Qt asks the most
 * recently installed translator first, so the small table of missing texts goes in after qtbase,
 * and it is installed even when qtbase fails to load. The returned flag speaks only for qtbase.
 */
#include "ui/shell/application_setup.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <utility>

#include "ui/kit/popups.h"
#include "ui/kit/text.h"
#include "ui/shell/brand.h"

namespace norvane {
namespace {

// The few texts Qt's file dialog shows that its Russian translation leaves in English ("File Folder" is the
// folder's kind on Windows).
class MissingQtTexts : public QTranslator {
  public:
    using QTranslator::QTranslator;
    // No .qm file is loaded here, so the base class would report itself empty, and
    // installTranslator would then return false and send no language change.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
        // A null string passes the question on to the translator installed before this one.
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
        static const std::pair<const char*, const char*> texts[] = {
            {"Folder", "Папка"},    {"File Folder", "Папка"},  {"Drive", "Диск"},
            {"File", "Файл"},       {"%1 File", "Файл %1"},    {"Shortcut", "Ярлык"},
            {"Alias", "Псевдоним"}, {"Unknown", "Неизвестно"},
        };
        for (const auto& [english, russian] : texts) {
            if (qstrcmp(source, english) == 0) return QString::fromUtf8(russian);
        }
        return {};
    }
};

}  // namespace

bool setUpApplication(QApplication& application) {
    QApplication::setOrganizationName(organisationName);
    QApplication::setApplicationName(productName);
    QApplication::setApplicationDisplayName(productName);
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    registerBrandResources();
    keepLabelsPlain(application);
    fitPopups(application);
    auto* translator = new QTranslator(&application);
    bool loaded = translator->load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                                   QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (loaded) {
        QApplication::installTranslator(translator);
    } else {
        delete translator;
    }
    // Asked first, it answers only for the texts it knows.
    QApplication::installTranslator(new MissingQtTexts(&application));
    return loaded;
}

}  // namespace norvane
