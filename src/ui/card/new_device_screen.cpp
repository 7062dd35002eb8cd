/*
 * Lets the user enter a new device and ends with a Device, either the one just created or an
 * existing one picked because it carries the same code. The inputs feed state_, which holds the
 * entered values, the matches and the error; the screen shows what state_ says and asks it what
 * may happen next. Each change of the code starts a lookup of matching devices. Submitting takes a
 * request from state_, saves it through runAsync and finishes with the result.
 */
#include "ui/card/new_device_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/errors.h"
#include "domain/operations.h"
#include "ui/card/manufactured_date_field.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/buttons.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/field_row.h"
#include "ui/kit/page_bar.h"
#include "ui/shell/async.h"
#include "ui/shell/theme.h"

namespace norvane {

// Builds the whole form before the first lookup and the load of reference data. Both pickers are
// on screen before their types and locations arrive.
NewDeviceScreen::NewDeviceScreen(Register& reg, const QString& initialCode, QWidget* parent)
    : Page(parent), reg_(&reg), state_(initialCode) {
    setObjectName(QStringLiteral("new-device"));
    QVBoxLayout* outer = pageWithBar(this, QStringLiteral("Новый экземпляр"));

    const ScrolledColumn page = scrolledColumn(640, QMargins(24, 16, 24, 24), 14);
    page.body->setObjectName(QStringLiteral("new-device-body"));
    QVBoxLayout* layout = page.layout;

    code_ = new QLineEdit(initialCode);
    code_->setObjectName(QStringLiteral("new-code"));
    code_->setPlaceholderText(QStringLiteral("например 12.0239"));
    layout->addWidget(new FieldRow(QStringLiteral("Код"), code_));
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("new-name"));
    name_->setPlaceholderText(QStringLiteral("например Плата сопряжения"));
    layout->addWidget(new FieldRow(QStringLiteral("Наименование"), name_));
    auto* hint =
        new QLabel(QStringLiteral("Достаточно кода или наименования. Остальное можно указать позже."));
    hint->setProperty("role", QStringLiteral("hint"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    types_ = new TypePicker;
    types_->setOnChanged([this](const std::optional<std::string>& id) { state_.setType(id); });
    locations_ = new LocationPicker;
    locations_->setOnChanged([this](const std::optional<std::string>& id) { state_.setLocation(id); });
    auto* pickers = new QHBoxLayout;
    pickers->setSpacing(12);
    pickers->addWidget(types_, 1);
    pickers->addWidget(locations_, 1);
    layout->addLayout(pickers);
    // Nothing is reported until the user changes the date, so until then state_ keeps its own
    // starting value for it. Afterwards it gets the error as well as the value.
    layout->addWidget(new ManufacturedDateField(
        ManufacturedDate(), QStringLiteral("Дата изготовления"),
        [this](const std::optional<ManufacturedDate>& value, const std::optional<QString>& error) {
            state_.setManufactured(value, error);
        }));

    layout->addWidget(buildMatchesBox());

    submit_ = new BusyButton(QStringLiteral("Создать экземпляр"), QStringLiteral("Сохранение…"));
    submit_->setObjectName(QStringLiteral("new-submit"));
    submit_->setProperty("filled", true);
    layout->addWidget(submit_, 0, Qt::AlignLeft);
    // Under the button, so that an error coming or going does not move the button under the pointer.
    errorLine_ = new QLabel;
    errorLine_->setObjectName(QStringLiteral("new-error"));
    errorLine_->setWordWrap(true);
    errorLine_->setProperty("role", QStringLiteral("error"));
    errorLine_->hide();
    layout->addWidget(errorLine_);
    layout->addStretch();
    outer->addWidget(page.scroll, 1);
    // Focus given to the page goes to the code field.
    setFocusProxy(code_);

    connect(code_, &QLineEdit::textChanged, this, &NewDeviceScreen::checkMatches);
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& text) { state_.setName(text); });
    connect(code_, &QLineEdit::returnPressed, this, &NewDeviceScreen::submit);
    connect(submit_, &QPushButton::clicked, this, &NewDeviceScreen::submit);

    // The field got its text before textChanged was connected, so the starting code has to be
    // checked by hand. This needs the error line and the matches box, which checkMatches updates.
    checkMatches(initialCode);
    Register* door = reg_;
    runAsync(
        this, *reg_, [door]() { return ReferenceData::load(*door); },
        [this](ReferenceData data) {
            reference_ = std::move(data);
            types_->setTypes(reference_.types);
            locations_->setLocations(reference_.locations);
        });
}

// The cards that already carry the typed code, under "Такой код уже есть"; hidden while there are none.
QWidget* NewDeviceScreen::buildMatchesBox() {
    // Sets matchesBox_ and matchRows_, which showMatches uses, so this has to run before the first
    // check. The heading and hint stay for good; only the rows in matchRows_ are replaced.
    matchesBox_ = new QWidget;
    matchesBox_->setObjectName(QStringLiteral("new-matches"));
    auto* matchesLayout = new QVBoxLayout(matchesBox_);
    matchesLayout->setContentsMargins(0, 0, 0, 0);
    matchesLayout->setSpacing(6);
    matchesLayout->addWidget(new Divider);
    auto* heading = new QLabel(QStringLiteral("Такой код уже есть"));
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);
    matchesLayout->addWidget(heading);
    auto* check = new QLabel(QStringLiteral(
        "Проверьте: возможно, нужная карточка уже заведена, и новый экземпляр создавать не надо."));
    check->setProperty("role", QStringLiteral("hint"));
    check->setWordWrap(true);
    matchesLayout->addWidget(check);
    matchRows_ = new QVBoxLayout;
    matchRows_->setSpacing(2);
    matchesLayout->addLayout(matchRows_);
    matchesBox_->hide();
    return matchesBox_;
}

// Answers at once, while the question to the user is answered later. So the ask case returns false
// and stays on the page, and a "leave" starts the way back anew from the callback.
bool NewDeviceScreen::allowBack() {
    switch (state_.back()) {
        case NewDeviceState::Back::go:
            return true;
        case NewDeviceState::Back::stay:
            return false;
        case NewDeviceState::Back::ask:
            break;
    }
    // The answer may come after the screen is gone; the guard is null then and nothing is touched.
    QPointer<NewDeviceScreen> guard(this);
    ConfirmDialog::ask(this, QStringLiteral("Выйти без сохранения?"),
                       QStringLiteral("Введённые данные не сохранятся."), QStringLiteral("Выйти"),
                       QStringLiteral("Остаться"), [guard](bool leave) {
                           if (!guard || !leave) return;
                           // state_ has to learn of the decision before going back is requested
                           // again, since allowBack decides by what state_.back() says.
                           guard->state_.leave();
                           guard->requestBack();
                       });
    return false;
}

// Reads back what finish was given here. An empty result, or one of another type, gives none.
std::optional<Device> NewDeviceScreen::deviceOf(const QVariant& result) {
    if (!result.canConvert<Device>()) return std::nullopt;
    return result.value<Device>();
}

// Passes the code to state_, which returns the code to look up, or none when there is nothing to
// ask. The error is shown again each time, because a new code may change it.
void NewDeviceScreen::checkMatches(const QString& text) {
    std::optional<std::string> code = state_.setCode(text);
    showError();
    if (!code) {
        // Taken all the same, so that the answer of an earlier code cannot arrive after this one.
        matchRequest_.begin();
        showMatches();
        return;
    }
    Register* reg = reg_;
    // The work captures the register pointer and a copy of the code, so further typing does not
    // affect a lookup already started.
    runLatest(
        this, *reg_, matchRequest_, [reg, code = *code]() { return reg->operations().matchesForCode(code); },
        [this](std::vector<Device> found) {
            state_.applyMatches(std::move(found));
            showMatches();
        });
}

void NewDeviceScreen::showMatches() {
    // takeAt hands over the layout item but not the widget it shows, so both are released: the
    // item at once, the row when control is back in the event loop. It returns null on an empty
    // layout, which ends the loop.
    while (QLayoutItem* item = matchRows_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    for (const Device& device : state_.matches()) {
        auto* row = new QPushButton(QString::fromStdString(device.displayName));
        row->setObjectName(QStringLiteral("new-match-") + QString::fromStdString(device.id));
        row->setProperty("flat-row", true);
        row->setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; border: none; padding: 8px 12px; }"));
        row->setCursor(Qt::PointingHandCursor);
        // A copy of its own for each row, because the matches in state_ may be replaced while the
        // row still exists.
        Device chosen = device;
        connect(row, &QPushButton::clicked, this, [this, chosen]() {
            // Asked at the click and not when the row is built, since the state may have changed
            // in between. The page then ends with a Device, just as after creating one.
            if (state_.canChooseMatch()) finish(QVariant::fromValue(chosen));
        });
        matchRows_->addWidget(row);
    }
    matchesBox_->setVisible(!state_.matches().empty());
}

void NewDeviceScreen::showError() {
    errorLine_->setText(state_.error().value_or(QString()));
    errorLine_->setVisible(state_.error().has_value());
}

// state_ decides whether the form can be sent. Without a request only the error is shown; with one
// the button turns busy until one of the handlers below resets it.
void NewDeviceScreen::submit() {
    std::optional<NewDeviceRequest> request = state_.submit();
    showError();
    if (!request) return;
    submit_->setBusy(true);
    Register* reg = reg_;
    runAsync(
        this, *reg_,
        [reg, request = *request]() {
            return reg->operations().createDevice(request.name, request.code, request.typeId,
                                                  request.locationId, request.manufactured);
        },
        [this](Device created) {
            // Told before finish, so that state_ already counts the data as saved when the page
            // ends.
            state_.saved();
            submit_->setBusy(false);
            finish(QVariant::fromValue(created));
        },
        AsyncFailure{[this]() {
                         // Brings state_ and the button back from saving, so the user can try
                         // again with what was entered.
                         state_.failed();
                         submit_->setBusy(false);
                     },
                     [this](std::exception_ptr failure) {
                         // Rethrowing is how the type behind an exception_ptr is found. A refusal
                         // has a message for the user, so it goes to the error line and true marks
                         // it as handled.
                         try {
                             std::rethrow_exception(failure);
                         } catch (const OperationRefused& refusal) {
                             state_.refused(QString::fromStdString(refusal.message()));
                             showError();
                             return true;
                         } catch (...) {
                             // Any other failure is not explained on this page; false leaves it to
                             // the caller.
                             return false;
                         }
                     }});
}

}  // namespace norvane
