#pragma once

// What the application object needs before any window exists.

#include <QString>

class QApplication;

namespace norvane {

// The organisation and application names that choose the data folder.
inline const QString organisationName = QStringLiteral("Norvane");
inline const QString productName = QStringLiteral("Norvane");

// Sets the names, the Russian locale, plain text in every label, the pop-ups' fitting and Qt's own Russian
// texts (qtbase_ru.qm). Returns whether the translations were found.
bool setUpApplication(QApplication& application);

}  // namespace norvane
