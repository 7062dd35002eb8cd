#pragma once

// The device editor: the card's fields in a form written together by "Сохранить", and under it the
// device's identifiers, each change of which is stored at once. The page hands back whether anything was
// stored: true after a save, and after any stored identifier change even when the form was left unsaved.

#include <QVariant>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/partial_dates.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/page_stack.h"
#include "ui/search/reference_pickers.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace norvane {

class BusyButton;

// Pushes the editor of the device on pages; done runs with the page's result once it has closed.
void showDeviceEdit(PageStack& pages, Register& reg, const std::string& deviceId,
                    std::function<void(bool changed)> done);

class DeviceEditScreen : public Page {
  public:
    DeviceEditScreen(Register& reg, std::string deviceId, QWidget* parent = nullptr);

    // Going back with unsaved edits of the form asks first; nothing leaves while the form is being saved.
    bool allowBack() override;
    QVariant backResult() const override { return codesChanged_; }

    bool isLoading() const { return loading_; }
    bool isDirty() const;
    bool codesChanged() const { return codesChanged_; }
    // In the order of the card's head: current before retired, the primary first, then by code.
    const std::vector<DeviceIdentifier>& codes() const { return codes_; }
    // The domain's identifier operations take only the codes of this register's own namespace.
    static bool canRetire(const DeviceIdentifier& identifier);
    // Runs when a code dialog left open over the page stores its code after the page has closed: the
    // opener then reloads, since the page's result was handed over already.
    void setOnLateChange(std::function<void()> changed) { lateChange_ = std::move(changed); }

  private:
    struct Loaded;
    void showLoaded(Loaded loaded);
    void buildForm();
    void addDateField();
    void addStatusField();
    bool freeTextsChanged() const;
    void rebuildCodes();
    QWidget* codeRow(const DeviceIdentifier& identifier);
    QWidget* codeButtons();
    void reloadCodes();
    void save();
    void showError();
    enum class CodeAction { changePrimary, add, addSerial };
    void askCode(CodeAction action);
    void retire(const DeviceIdentifier& identifier);

    Register* reg_;
    std::string deviceId_;
    std::optional<Device> device_;
    std::vector<DeviceIdentifier> codes_;
    ReferenceData reference_;
    std::optional<std::string> typeId_;
    std::optional<std::string> locationId_;
    std::string status_ = "unknown";
    std::optional<ManufacturedDate> manufactured_;
    std::optional<QString> dateError_;
    bool loading_ = true;
    bool saving_ = false;
    bool codesChanged_ = false;
    bool leaving_ = false;
    bool closed_ = false;
    std::function<void()> lateChange_;
    std::vector<std::string> retiring_;
    std::optional<QString> error_;

    QStackedWidget* body_;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* form_ = nullptr;
    QLineEdit* name_ = nullptr;
    std::vector<QPlainTextEdit*> freeBoxes_;  // one per free card field, in their order
    QComboBox* statusField_ = nullptr;
    QLabel* errorLine_ = nullptr;
    BusyButton* save_ = nullptr;
    QWidget* codesBox_ = nullptr;
};

// The dialog that asks for one code and stores it through store, on the register's worker. onClosed runs
// once: true when the code was stored.
class CodeDialog : public OverlayDialog {
    Q_OBJECT

  public:
    using Store = std::function<void(Register& reg, const std::string& text)>;
    static CodeDialog* ask(QWidget* anchor, Register& reg, const QString& title, const QString& label,
                           Store store, std::function<void(bool stored)> onClosed);
    bool isBusy() const { return busy_; }

  protected:
    void dismiss() override;

  private:
    CodeDialog(QWidget* anchor, Register& reg, const QString& title, const QString& label, Store store,
               std::function<void(bool)> onClosed);
    void submit();
    void closeWith(bool stored);

    Register* reg_;
    Store store_;
    std::function<void(bool)> onClosed_;
    QLineEdit* field_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* submit_;
    bool busy_ = false;
};

}  // namespace norvane
