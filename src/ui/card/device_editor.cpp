/*
 * Runs the page that edits one device's record and the small dialog that asks for a code. The
 * constructor starts the read, its answer fills the edited values and builds the form, and saving
 * sends those values back as one DeviceEdit. Codes take another path: a change is stored at once,
 * then the code list alone is read again, so unsaved input in the form survives. Work given to
 * runAsync captures copies and the register pointer instead of widgets, so the register has to
 * outlive the page and its dialogs. A few flags keep a running save, a confirmed exit and a closed
 * page apart.
 */
#include "ui/card/device_editor.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/errors.h"
#include "common/text.h"
#include "domain/vocabulary.h"
#include "ui/card/card_fields.h"
#include "ui/card/device_card_sections.h"
#include "ui/card/manufactured_date_field.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/buttons.h"
#include "ui/kit/field_row.h"
#include "ui/kit/layout.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/dates.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// Sets the height of a text box to the given number of lines of its font.
void linesHigh(QPlainTextEdit* edit, int minimum, int maximum) {
    const int line = edit->fontMetrics().lineSpacing();
    // Example: with a line spacing of 16 and a document margin of 4 the frame is 28, so three
    // lines need 3 * 16 + 28 = 76 pixels. The font is measured once, at the call.
    const int frame = 2 * int(edit->document()->documentMargin()) + 20;
    edit->setMinimumHeight(minimum * line + frame);
    edit->setMaximumHeight(maximum * line + frame);
}

// Rethrowing is how the type behind an exception_ptr is found, and the pointer must not be null.
// For anything but an OperationRefused the message stays untouched, and the failure handlers pass
// the false on to runAsync.
bool refusalOf(std::exception_ptr error, QString& message) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationRefused& refusal) {
        message = qs(refusal.message());
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// What the first read brings back in one piece. With no device the codes stay empty and the page
// shows its "not found" text.
struct DeviceEditScreen::Loaded {
    std::optional<Device> device;
    ReferenceData reference;
    std::vector<DeviceIdentifier> codes;
};

void showDeviceEdit(PageStack& pages, Register& reg, const std::string& deviceId,
                    std::function<void(bool)> done) {
    auto* screen = new DeviceEditScreen(reg, deviceId);
    // A code can still be stored after the page has closed, and this path reports it. The caller's
    // done may therefore run again after the page's own result and has to bear that.
    screen->setOnLateChange([done] {
        if (done) done(true);
    });
    pages.push(screen, [done](const QVariant& result) {
        // The type is checked first because QVariant::toBool also converts numbers and strings. A
        // result that is not a bool, such as an empty one, counts as no change.
        if (done) done(result.typeId() == QMetaType::Bool && result.toBool());
    });
}

// A code that is already retired or belongs to another namespace gets no retire button in its row.
bool DeviceEditScreen::canRetire(const DeviceIdentifier& identifier) {
    return !isRetiredIdentifier(identifier) && identifier.namespace_ == "internal";
}

DeviceEditScreen::DeviceEditScreen(Register& reg, std::string deviceId, QWidget* parent)
    : Page(parent), reg_(&reg), deviceId_(std::move(deviceId)) {
    setObjectName(QStringLiteral("device-edit"));
    QVBoxLayout* outer = pageWithBar(this, QStringLiteral("Правка карточки"));
    // The order of the pages matters: the spinner is index 0 and the message is index 1, which the
    // code below selects by number. buildForm adds the form behind them.
    body_ = new QStackedWidget;
    auto* waiting = new QWidget;
    auto* waitLayout = new QVBoxLayout(waiting);
    auto* spinner = new Spinner(32, 3);
    spinner->setObjectName(QStringLiteral("edit-spinner"));
    waitLayout->addWidget(spinner, 0, Qt::AlignCenter);
    body_->addWidget(waiting);
    auto* missing = new QLabel(QStringLiteral("Экземпляр не найден."));
    missing->setObjectName(QStringLiteral("edit-missing"));
    missing->setAlignment(Qt::AlignCenter);
    missing->setWordWrap(true);
    body_->addWidget(missing);
    outer->addWidget(body_, 1);

    // The read runs on the register's worker and the page may be closed meanwhile, so it gets its
    // own copies instead of this.
    Register* door = reg_;
    const std::string id = deviceId_;
    runAsync(
        this, *reg_,
        [door, id]() {
            Loaded loaded;
            loaded.device = door->operations().findDevice(id);
            loaded.reference = ReferenceData::load(*door);
            // The codes are looked up through the device record, so they can be read only once the
            // device is found.
            if (loaded.device) loaded.codes = door->devices().summaryOf(*loaded.device).identifiers;
            return loaded;
        },
        [this](Loaded loaded) { showLoaded(std::move(loaded)); },
        AsyncFailure{{}, [this, missing](std::exception_ptr failure) {
                         // No spinner stays: the page shows why it has no form, and back leaves it.
                         loading_ = false;
                         // The label for a missing device is reused for the failure text, which is
                         // why the same index is shown in both cases.
                         missing->setText(QStringLiteral("Карточка не загружена: ") +
                                          FailureReporter::messageOf(failure));
                         body_->setCurrentIndex(1);
                         return true;
                     }});
}

void DeviceEditScreen::showLoaded(Loaded loaded) {
    loading_ = false;
    if (!loaded.device) {
        body_->setCurrentIndex(1);
        return;
    }
    // device_ keeps the values as loaded and is what isDirty compares with. The members filled
    // after it are the working copies that the fields change and save sends.
    device_ = std::move(loaded.device);
    reference_ = std::move(loaded.reference);
    codes_ = std::move(loaded.codes);
    typeId_ = device_->deviceTypeId;
    locationId_ = device_->currentLocationId;
    status_ = device_->technicalStatus;
    manufactured_ = ManufacturedDate::of(*device_);
    buildForm();
}

// Needs device_ and reference_ to be filled, so showLoaded calls it last. Widgets are appended to
// one column, so the order of the calls is the order on the page.
void DeviceEditScreen::buildForm() {
    const ScrolledColumn page = scrolledColumn(640, QMargins(24, 16, 24, 24), 14);
    page.body->setObjectName(QStringLiteral("edit-body"));
    scroll_ = page.scroll;
    form_ = page.layout;

    name_ = new QLineEdit(qs(device_->displayName));
    name_->setObjectName(QStringLiteral("edit-name"));
    form_->addWidget(new FieldRow(QStringLiteral("Название"), name_));

    auto* types = new TypePicker;
    types->setTypes(reference_.types);
    types->setValue(typeId_);
    // The callback is attached after setValue, so placing the stored value does not come back as a
    // change by the user.
    types->setOnChanged([this](const std::optional<std::string>& id) { typeId_ = id; });
    auto* locations = new LocationPicker;
    locations->setLocations(reference_.locations);
    locations->setValue(locationId_);
    locations->setOnChanged([this](const std::optional<std::string>& id) { locationId_ = id; });
    auto* pickers = new QHBoxLayout;
    pickers->setSpacing(12);
    pickers->addWidget(types, 1);
    pickers->addWidget(locations, 1);
    form_->addLayout(pickers);

    addDateField();
    addStatusField();

    // The boxes are matched to freeCardFields() by position, here, in freeTextsChanged and in
    // save. Box 0 belongs to field 0, so the list must give the same order at each call.
    freeBoxes_.clear();
    for (const FreeCardField& field : freeCardFields()) {
        // field.value is a pointer to a member of Device, so one loop serves all the free texts. A
        // text that is not stored appears as an empty box.
        auto* box = new QPlainTextEdit(qs((*device_.*field.value).value_or(std::string())));
        box->setObjectName(field.editName);
        linesHigh(box, field.minLines, field.maxLines);
        form_->addWidget(new FieldRow(field.heading, box));
        freeBoxes_.push_back(box);
    }

    errorLine_ = new QLabel;
    errorLine_->setObjectName(QStringLiteral("edit-error"));
    errorLine_->setWordWrap(true);
    errorLine_->setProperty("role", QStringLiteral("error"));
    errorLine_->hide();
    form_->addWidget(errorLine_);
    save_ = new BusyButton(QStringLiteral("Сохранить"), QStringLiteral("Сохранение…"));
    save_->setObjectName(QStringLiteral("edit-save"));
    save_->setProperty("filled", true);
    connect(save_, &QPushButton::clicked, this, &DeviceEditScreen::save);
    form_->addWidget(save_, 0, Qt::AlignLeft);
    form_->addWidget(new Divider);
    // On this first call there is no earlier list, so the codes are appended here, between the
    // divider and the stretch. Later calls put the new list in the same place.
    rebuildCodes();
    form_->addStretch(1);

    body_->addWidget(page.scroll);
    body_->setCurrentWidget(page.scroll);
    setFocusProxy(name_);
}

// The manufacturing date, and the date text of the old register when there is one.
void DeviceEditScreen::addDateField() {
    form_->addWidget(new ManufacturedDateField(
        ManufacturedDate::of(*device_), QStringLiteral("Дата изготовления"),
        [this](const std::optional<ManufacturedDate>& value, const std::optional<QString>& error) {
            // Value and error are overwritten together, so an error goes away as soon as the field
            // reports a date without one. save needs a value and no error.
            manufactured_ = value;
            dateError_ = error;
        }));
    if (device_->legacyManufacturedText && !isBlank(*device_->legacyManufacturedText)) {
        auto* legacy =
            new QLabel(QStringLiteral("В старом реестре: «") + qs(*device_->legacyManufacturedText) +
                       QStringLiteral("». Этот текст остаётся как есть."));
        legacy->setObjectName(QStringLiteral("edit-legacy-date"));
        legacy->setWordWrap(true);
        // Without this QLabel could take stored text that looks like markup for rich text.
        legacy->setTextFormat(Qt::PlainText);
        legacy->setProperty("role", QStringLiteral("hint"));
        form_->addWidget(legacy);
    }
}

// The technical status with the hint that a change goes into the history.
void DeviceEditScreen::addStatusField() {
    statusField_ = new QComboBox;
    statusField_->setObjectName(QStringLiteral("edit-status"));
    for (std::string_view code : technicalStatusCodes)
        statusField_->addItem(qs(technicalStatusLabel(code)), qs(std::string(code)));
    // The search is by the stored code in the item data, not by the label, and gives -1 for a code
    // that is not in the list.
    const int shown = statusField_->findData(qs(status_));
    if (shown >= 0) {
        statusField_->setCurrentIndex(shown);
    } else {
        // A code this version does not know stays as stored until another is chosen.
        statusField_->addItem(qs(status_), qs(status_));
        statusField_->setCurrentIndex(statusField_->count() - 1);
    }
    // activated is sent for a choice by the user and not for setCurrentIndex, so selecting the
    // stored status above leaves status_ as loaded.
    connect(statusField_, &QComboBox::activated, this,
            [this](int index) { status_ = statusField_->itemData(index).toString().toStdString(); });
    auto* statusRow = new FieldRow(QStringLiteral("Техническое состояние"), statusField_);
    form_->addWidget(statusRow);
    auto* statusHint = new QLabel(QStringLiteral("Смена записывается в историю со старым и новым значением"));
    statusHint->setWordWrap(true);
    statusHint->setProperty("role", QStringLiteral("hint"));
    statusHint->setMaximumHeight(statusHint->fontMetrics().lineSpacing() * 2 + 4);
    form_->addWidget(statusHint);
}

// Replaces the whole list instead of changing rows. The new box is built and placed while the old
// one still stands, then focus and scroll position are carried over and the old one is removed.
void DeviceEditScreen::rebuildCodes() {
    QWidget* previous = codesBox_;
    // Example: an old list at index 9 gives at = 9. The new box is inserted there and the old one
    // moves to 10 until it is deleted.
    const int at = previous ? form_->indexOf(previous) : -1;
    // The rebuilt list gives the focus back to the same element and keeps the page where it was: hiding a
    // focused button would hand the focus to the name, select it all and scroll the page to the top.
    QString focusedKey;
    QWidget* focused = QApplication::focusWidget();
    // The focus is remembered by object name because the widget itself is about to go. Focus
    // outside the list is left alone.
    if (previous && focused && previous->isAncestorOf(focused)) focusedKey = focused->objectName();
    const int scrolled = scroll_ ? scroll_->verticalScrollBar()->value() : 0;
    codesBox_ = new QWidget;
    codesBox_->setObjectName(QStringLiteral("edit-codes"));
    auto* layout = new QVBoxLayout(codesBox_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* heading = new QLabel(QStringLiteral("Обозначения"));
    QFont font = typeFont(TypeRole::rowTitle);
    font.setBold(true);
    heading->setFont(font);
    layout->addWidget(heading);
    auto* hint = new QLabel(QStringLiteral(
        "Меняются сразу. Карточка остаётся той же, прежний код сохраняется в истории и находится поиском."));
    hint->setWordWrap(true);
    hint->setProperty("role", QStringLiteral("hint"));
    layout->addWidget(hint);
    if (codes_.empty()) layout->addWidget(new QLabel(QStringLiteral("обозначений нет")));
    for (const DeviceIdentifier& identifier : codes_) layout->addWidget(codeRow(identifier));
    layout->addWidget(codeButtons());
    if (at >= 0) {
        form_->insertWidget(at, codesBox_);
    } else {
        form_->addWidget(codesBox_);
    }
    // The first build ends here: there is no old list to take focus from or to remove.
    if (!previous) return;
    // The new list is shown before it is asked to take the focus and before the old one is hidden.
    if (previous->isVisible()) codesBox_->show();
    // Both lists hold widgets with the same names at this moment, so the search is limited to the
    // new box.
    if (!focusedKey.isEmpty()) {
        // A retired row has no button any more: the focus goes to the list's own buttons then.
        QWidget* again = codesBox_->findChild<QWidget*>(focusedKey);
        if (!again) again = codesBox_->findChild<QWidget*>(QStringLiteral("code-add"));
        if (again) again->setFocus(Qt::OtherFocusReason);
    }
    previous->hide();
    previous->deleteLater();
    // This comes last, after the focus change and the swap of the boxes, since either may move the
    // page.
    if (scroll_) scroll_->verticalScrollBar()->setValue(scrolled);
}

// One code: its mark (primary, additional or retired), its text over what it is, and the button that
// retires it where that is allowed.
QWidget* DeviceEditScreen::codeRow(const DeviceIdentifier& identifier) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("code-") + qs(identifier.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(4, 2, 0, 2);
    line->setSpacing(12);
    // Retired is tested before primary throughout the row, so a retired code that still carries
    // the primary flag is shown as a former one.
    const bool retired = isRetiredIdentifier(identifier);
    auto* icon = new QLabel;
    const LineIcon kind =
        retired ? LineIcon::history : (identifier.isPrimary ? LineIcon::star : LineIcon::label);
    icon->setPixmap(lineIcon(kind, retired ? &Theme::onSurfaceVariant : &Theme::primary).pixmap(20, 20));
    // The same choice as the icon, written as text that can be read back from the label.
    icon->setProperty("mark",
                      retired ? QStringLiteral("history")
                              : (identifier.isPrimary ? QStringLiteral("star") : QStringLiteral("label")));
    icon->setObjectName(QStringLiteral("code-mark-") + qs(identifier.id));
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* title = new QLabel(identifierLabel(identifier));
    title->setTextFormat(Qt::PlainText);
    texts->addWidget(title);
    QString subtitle;
    // A code in use is named primary or additional. A retired one shows its last day when validTo
    // is known and says the date is unknown otherwise.
    if (!retired) {
        subtitle = identifier.isPrimary ? QStringLiteral("основной") : QStringLiteral("дополнительный");
    } else if (identifier.validTo) {
        // The moment a code was retired is an instant: its day is the local one.
        subtitle = QStringLiteral("прежний, до ") + formatShortDate(*identifier.validTo);
    } else {
        subtitle = QStringLiteral("прежний, дата вывода неизвестна");
    }
    auto* sub = new QLabel(subtitle);
    sub->setObjectName(QStringLiteral("code-subtitle-") + qs(identifier.id));
    sub->setFont(typeFont(TypeRole::small));
    sub->setProperty("role", QStringLiteral("hint"));
    texts->addWidget(sub);
    line->addLayout(texts, 1);
    if (canRetire(identifier)) {
        auto* retireButton = new QToolButton;
        retireButton->setObjectName(QStringLiteral("code-retire-") + qs(identifier.id));
        retireButton->setIcon(lineIcon(LineIcon::archive, &Theme::onSurfaceVariant));
        retireButton->setIconSize(QSize(20, 20));
        retireButton->setAutoRaise(true);
        retireButton->setToolTip(QStringLiteral("Вывести из обращения"));
        // The identifier is an element of codes_, which reloadCodes replaces, so the click handler
        // keeps a copy of its own.
        DeviceIdentifier target = identifier;
        connect(retireButton, &QToolButton::clicked, this, [this, target]() { retire(target); });
        line->addWidget(retireButton);
    }
    return row;
}

// "Сменить основной код", "Добавить код" and "Серийный №".
QWidget* DeviceEditScreen::codeButtons() {
    auto* buttons = new QWidget;
    auto* flow = new FlowLayout(buttons, 8);
    flow->setContentsMargins(0, 6, 0, 0);
    // The second text becomes the button's object name. rebuildCodes looks for "code-add" when the
    // focused button no longer exists, so that name has to stay the same in both places.
    const std::tuple<QString, QString, CodeAction> actions[] = {
        {QStringLiteral("Сменить основной код"), QStringLiteral("code-change"), CodeAction::changePrimary},
        {QStringLiteral("Добавить код"), QStringLiteral("code-add"), CodeAction::add},
        {QStringLiteral("Серийный №"), QStringLiteral("serial-add"), CodeAction::addSerial},
    };
    for (const auto& [text, key, action] : actions) {
        auto* button = new QPushButton(text);
        button->setObjectName(key);
        // The loop's names refer into the local array, which is gone by the time a button is
        // clicked, so the handler captures a copy.
        const CodeAction which = action;
        connect(button, &QPushButton::clicked, this, [this, which]() { askCode(which); });
        flow->addWidget(button);
    }
    return buttons;
}

// Compares the form with the device as loaded, so typing a value back makes the page unchanged
// again. A date error counts as a change because the typed date would be lost on leaving. Code
// changes do not count, as they are already stored.
bool DeviceEditScreen::isDirty() const {
    if (!device_ || !name_) return false;
    return name_->text() != qs(device_->displayName) || typeId_ != device_->deviceTypeId ||
           locationId_ != device_->currentLocationId || status_ != device_->technicalStatus ||
           freeTextsChanged() || dateError_ ||
           manufactured_ != std::optional<ManufacturedDate>(ManufacturedDate::of(*device_));
}

bool DeviceEditScreen::freeTextsChanged() const {
    const std::vector<FreeCardField>& fields = freeCardFields();
    for (size_t i = 0; i < fields.size() && i < freeBoxes_.size(); ++i) {
        // A text that is not stored and an empty box compare as equal, so opening the form changes
        // nothing by itself.
        if (freeBoxes_[i]->toPlainText() != qs((*device_.*fields[i].value).value_or(std::string())))
            return true;
    }
    return false;
}

bool DeviceEditScreen::allowBack() {
    // While a save runs the page stays, and its answer decides whether it closes.
    if (saving_) return false;
    if (leaving_ || !isDirty()) {
        closed_ = true;
        return true;
    }
    // The answer to the question comes later, when the page may no longer exist. The guarded
    // pointer is null then.
    QPointer<DeviceEditScreen> guard(this);
    ConfirmDialog::ask(this, QStringLiteral("Выйти без сохранения?"),
                       QStringLiteral("Правки карточки не сохранятся."), QStringLiteral("Выйти"),
                       QStringLiteral("Остаться"), [guard](bool leave) {
                           if (!guard || !leave) return;
                           // Set before going back, so that the next allowBack lets the page go
                           // without asking again.
                           guard->leaving_ = true;
                           guard->requestBack();
                       });
    // The way back is refused for now, and the dialog repeats it if the user agrees to leave.
    return false;
}

// The line follows error_: a text shows it and no value hides it, so callers set or reset error_
// first.
void DeviceEditScreen::showError() {
    errorLine_->setText(error_.value_or(QString()));
    errorLine_->setVisible(error_.has_value());
}

void DeviceEditScreen::save() {
    if (!device_ || saving_) return;
    // A wrong date stops here, before anything is sent. The field's own message is preferred, and
    // the general one covers a missing date without a message.
    if (dateError_ || !manufactured_) {
        error_ = dateError_.value_or(QStringLiteral("Проверьте дату изготовления"));
        showError();
        return;
    }
    // Set before the work starts, so that a second click is ignored and allowBack holds the page.
    saving_ = true;
    error_.reset();
    showError();
    save_->setBusy(true);
    // The values are copied at this moment, so what is typed while the save runs is not part of
    // it.
    DeviceEdit edit{.displayName = name_->text().toStdString(),
                    .deviceTypeId = typeId_,
                    .currentLocationId = locationId_,
                    .manufactured = *manufactured_,
                    .technicalStatus = status_};
    const std::vector<FreeCardField>& fields = freeCardFields();
    for (size_t i = 0; i < fields.size() && i < freeBoxes_.size(); ++i)
        edit.*fields[i].edit = freeBoxes_[i]->toPlainText().toStdString();
    Register* reg = reg_;
    const std::string id = deviceId_;
    // Both outcomes need this: success calls it directly, and a failure gets it through
    // AsyncFailure.
    auto idle = [this]() {
        saving_ = false;
        save_->setBusy(false);
    };
    runAsync(
        this, *reg_, [reg, id, edit]() { reg->operations().updateDevice(id, edit); },
        [this, idle]() {
            idle();
            // Marks the page as closed before it finishes, so a code dialog that stores later
            // reports through lateChange_ instead of reloading this list.
            closed_ = true;
            finish(true);
        },
        AsyncFailure{idle, [this](std::exception_ptr failure) {
                         QString message;
                         // A refusal is shown under the fields and the input stays for correction.
                         // Other failures are left to runAsync.
                         if (!refusalOf(failure, message)) return false;
                         error_ = message;
                         showError();
                         return true;
                     }});
}

// Reads the codes alone and leaves the form's fields as they are. If the device is no longer
// found, the list becomes empty.
void DeviceEditScreen::reloadCodes() {
    Register* reg = reg_;
    const std::string id = deviceId_;
    runAsync(
        this, *reg_,
        [reg, id]() {
            auto device = reg->operations().findDevice(id);
            return device ? reg->devices().summaryOf(*device).identifiers : std::vector<DeviceIdentifier>();
        },
        [this](std::vector<DeviceIdentifier> codes) {
            codes_ = std::move(codes);
            codesChanged_ = true;
            rebuildCodes();
        },
        // The change itself is stored: the page hands back true even when the list could not be read.
        AsyncFailure{[this]() { codesChanged_ = true; }, {}});
}

// The switch chooses the texts and the operation, and the rest is the same for the three actions.
// The store functions capture only the id, because they run on the register's worker and must not
// touch the page.
void DeviceEditScreen::askCode(CodeAction action) {
    if (!device_) return;
    QString title;
    QString label;
    CodeDialog::Store store;
    const std::string id = deviceId_;
    // Filled only when the primary code changes, so the hint about the name below cannot follow
    // the other two actions.
    std::optional<std::string> previous;
    switch (action) {
        case CodeAction::changePrimary:
            title = QStringLiteral("Сменить основной код");
            label = QStringLiteral("Новый код");
            store = [id](Register& reg, const std::string& text) {
                reg.operations().changePrimaryCode(id, text);
            };
            // The old code is taken now, before the dialog opens, because the reload after a
            // change replaces codes_.
            for (const DeviceIdentifier& identifier : codes_) {
                if (!isRetiredIdentifier(identifier) && identifier.isPrimary) {
                    previous = identifier.codeOriginal;
                    break;
                }
            }
            break;
        case CodeAction::add:
            title = QStringLiteral("Добавить код");
            label = QStringLiteral("Ещё один код этого экземпляра");
            store = [id](Register& reg, const std::string& text) {
                reg.operations().addIdentifier(id, text);
            };
            break;
        case CodeAction::addSerial:
            title = QStringLiteral("Серийный номер");
            label = QStringLiteral("Серийный (заводской) номер");
            store = [id](Register& reg, const std::string& text) {
                reg.operations().addIdentifier(id, text, "serial_number");
            };
            break;
    }
    QPointer<DeviceEditScreen> guard(this);
    // Copied out of the page, so it can still be called when the page has been destroyed.
    auto late = lateChange_;
    CodeDialog::ask(this, *reg_, title, label, std::move(store), [guard, previous, late](bool stored) {
        if (!stored) return;
        // The code is stored but there is no open page to refresh, so the change is handed to the
        // late callback.
        if (!guard || guard->closed_) {
            if (late) late();
            return;
        }
        guard->reloadCodes();
        if (!previous) return;
        const QString code = qs(*previous);
        // Looks in the name as it stands in the field, ignoring case: the old code AB-12 is found
        // in "Pump ab-12". The hint changes nothing and leaves the name to the user.
        if (!guard->name_->text().toLower().contains(code.toLower())) return;
        SnackBar* hint = SnackBar::show(guard, QStringLiteral("В названии остался прежний код «") + code +
                                                   QStringLiteral("». Поправьте название, если нужно."));
        hint->setObjectName(QStringLiteral("name-hint"));
    });
}

void DeviceEditScreen::retire(const DeviceIdentifier& identifier) {
    // An id in retiring_ has a request under way, so another click on the same code is ignored.
    // Other codes can be retired at the same time.
    if (std::find(retiring_.begin(), retiring_.end(), identifier.id) != retiring_.end()) return;
    retiring_.push_back(identifier.id);
    Register* reg = reg_;
    const std::string id = identifier.id;
    // A refusal is shown over the whole window. The guarded pointer skips the message if the
    // window is gone by then.
    QPointer<QWidget> window = QWidget::window();
    // Takes the id out after success and after failure, so a refused code can be tried again.
    auto idle = [this, id]() { std::erase(retiring_, id); };
    runAsync(
        this, *reg_, [reg, id]() { reg->operations().retireIdentifier(id); },
        [this, idle]() {
            idle();
            reloadCodes();
        },
        AsyncFailure{idle, [window](std::exception_ptr failure) {
                         QString message;
                         if (!refusalOf(failure, message)) return false;
                         if (window) SnackBar::show(window, message);
                         return true;
                     }});
}

CodeDialog* CodeDialog::ask(QWidget* anchor, Register& reg, const QString& title, const QString& label,
                            Store store, std::function<void(bool)> onClosed) {
    // onClosed receives true only after the store function has finished without a failure, and
    // false when the dialog is cancelled or dismissed.
    auto* dialog = new CodeDialog(anchor, reg, title, label, std::move(store), std::move(onClosed));
    dialog->present(nullptr);
    // The focus is set after present, when the field is already on screen.
    dialog->field_->setFocus(Qt::OtherFocusReason);
    return dialog;
}

CodeDialog::CodeDialog(QWidget* anchor, Register& reg, const QString& title, const QString& label,
                       Store store, std::function<void(bool)> onClosed)
    : OverlayDialog(anchor, QStringLiteral("code"), title, QString()),
      reg_(&reg),
      store_(std::move(store)),
      onClosed_(std::move(onClosed)) {
    if (auto* text = card()->findChild<QLabel*>(QStringLiteral("code-text"))) text->hide();
    // insertWidget belongs to QVBoxLayout and not to QLayout, so the card's layout has to be a
    // vertical box for this cast to hold.
    auto* layout = static_cast<QVBoxLayout*>(card()->layout());
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("code-input"));
    auto* row = new FieldRow(label, field_);
    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("code-error"));
    error_->setWordWrap(true);
    error_->setProperty("role", QStringLiteral("error"));
    error_->hide();
    // Under the title, above the buttons.
    layout->insertWidget(2, row);
    layout->insertWidget(3, error_);
    cancel_ = addButton(QStringLiteral("Отмена"), QStringLiteral("code-cancel"), false);
    submit_ = addButton(QStringLiteral("Сохранить"), QStringLiteral("code-submit"), true);
    connect(cancel_, &QPushButton::clicked, this, [this]() {
        if (!busy_) closeWith(false);
    });
    connect(submit_, &QPushButton::clicked, this, &CodeDialog::submit);
    // Enter in the field does the same as the button, so submit has to guard itself against a
    // second start.
    connect(field_, &QLineEdit::returnPressed, this, &CodeDialog::submit);
}

// Dismissal is ignored while the code is being stored. Otherwise the caller would hear false for a
// code that may still be saved.
void CodeDialog::dismiss() {
    if (!busy_) closeWith(false);
}

void CodeDialog::closeWith(bool stored) {
    // closeOnce lets the first close through, so onClosed_ is not called twice.
    if (!closeOnce()) return;
    if (onClosed_) onClosed_(stored);
}

void CodeDialog::submit() {
    // Stops a second request while one runs, and a late Enter after the dialog has closed.
    if (busy_ || isDone()) return;
    busy_ = true;
    error_->hide();
    cancel_->setEnabled(false);
    submit_->setEnabled(false);
    Register* reg = reg_;
    // The store function and the text are copied, so the worker does not read the dialog's members
    // or widgets.
    auto store = store_;
    // The text is sent as typed, without trimming or a check for an empty field. Whether it is
    // acceptable is left to the operation, which may refuse it.
    const std::string text = field_->text().toStdString();
    auto idle = [this]() {
        busy_ = false;
        cancel_->setEnabled(true);
        submit_->setEnabled(true);
    };
    runAsync(
        this, *reg_, [reg, store, text]() { store(*reg, text); },
        [this, idle]() {
            idle();
            closeWith(true);
        },
        AsyncFailure{idle, [this](std::exception_ptr failure) {
                         QString message;
                         // After a refusal the dialog stays open with the typed text. The focus
                         // returns to the field, as disabling a clicked button can take the focus
                         // away from it.
                         if (!refusalOf(failure, message)) return false;
                         error_->setText(message);
                         error_->show();
                         field_->setFocus(Qt::OtherFocusReason);
                         return true;
                     }});
}

}  // namespace norvane
