#pragma once

// Picking a file to read, behind an interface so that tests put a fake in its place. The picker in use
// opens the platform's file dialog without an event loop of its own and answers through a callback.

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace norvane {

class FilePicker {
  public:
    virtual ~FilePicker() = default;
    // Asks for an existing file over anchor's window. filter is a Qt name filter such as
    // "Изображения (*.png *.jpg)" (empty: any file). done runs once with the chosen path, or with nothing
    // when the user cancelled; it does not run when the window goes away first.
    virtual void pick(QWidget* anchor, const QString& title, const QString& filter,
                      std::function<void(std::optional<QString>)> done) = 0;
};

// The picker in use: the one set last, else the file dialog.
FilePicker& filePicker();
// picker stays the caller's and must outlive its use; nullptr puts the file dialog back.
void setFilePicker(FilePicker* picker);

}  // namespace norvane
