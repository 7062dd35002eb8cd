/*
 * Shows either the sign-in form or the signed-in status, with the outbox counts below both. Both
 * halves are built once and redraw() alone decides what is visible, reading the sync status afresh
 * each time and adding the page's own flags for a sign-in or sign-out under way. A change signal
 * leads to an immediate redraw and a new count query, whose answer redraws again. Callbacks handed
 * to the sync status or to opened pages hold a QPointer, because they may come back after this
 * page is gone.
 */
#include "ui/sync/sync_screen.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/errors.h"
#include "sync/api_exception.h"
#include "sync/secure_token_store.h"
#include "sync/sync_status.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/buttons.h"
#include "ui/kit/field_row.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/dates.h"
#include "ui/shell/icons.h"
#include "ui/shell/navigator.h"
#include "ui/shell/theme.h"
#include "ui/shell/update_banner.h"

namespace norvane {
namespace {

// A spinner drawn where its button's icon stands, following the button's size and text.
class IconSpinner : public Spinner {
  public:
    // The button is the parent too, so the spinner's position is in the button's coordinates and
    // it is destroyed with the button.
    explicit IconSpinner(QPushButton* button) : Spinner(16, 2, button), button_(button) {
        button->installEventFilter(this);
    }
    // Works out where the style would put a centred icon and text. With contents starting at 10,
    // 200 wide, and text 120 wide, icon, gap and text take 16 + 4 + 120 = 140, so the spinner goes
    // to 10 + (200 - 140) / 2 = 40. Vertically it is centred in the contents.
    void place() {
        QStyleOptionButton option;
        option.initFrom(button_);
        option.text = button_->text();
        const QRect contents =
            button_->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button_);
        const int spacing = 4;
        const int label = 16 + spacing + button_->fontMetrics().horizontalAdvance(button_->text());
        // When the text is wider than the button the difference is negative; the clamp then keeps
        // the spinner at the left edge of the contents.
        const int left = contents.left() + std::max(0, (contents.width() - label) / 2);
        move(left, contents.top() + (contents.height() - 16) / 2);
        raise();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The centre moves with the button's size, so the place is worked out again on each resize
        // and show. The filter returns false so that the button still handles the event itself.
        if (watched == button_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) place();
        return false;
    }

  private:
    QPushButton* button_;
};

QLabel* hintLabel(const QString& text) {
    auto* hint = new QLabel(text);
    hint->setProperty("role", QStringLiteral("hint"));
    hint->setWordWrap(true);
    hint->setFont(typeFont(TypeRole::small));
    return hint;
}

// A number in the error colour when it asks for attention.
void setAlarm(QLabel* label, bool alarm) {
    const QString role = alarm ? QStringLiteral("error") : QString();
    // redraw() runs often, and this skips the restyling when nothing changed. An unset property
    // reads as an empty string, so a fresh label without an alarm also stops here.
    if (label->property("role").toString() == role) return;
    label->setProperty("role", role);
    // Qt does not re-evaluate style sheet rules when a dynamic property changes, so the label has
    // to be unpolished and polished for the new role to show.
    label->style()->unpolish(label);
    label->style()->polish(label);
}

}  // namespace

// The sign-in form.
QWidget* SyncScreen::buildForm(const QString& initialLogin) {
    form_ = new QWidget;
    form_->setObjectName(QStringLiteral("sync-form"));
    auto* formLayout = new QVBoxLayout(form_);
    formLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setSpacing(12);
    formLayout->addWidget(titleLabel(QStringLiteral("Вход на сервер")));
    formLayout->addWidget(
        hintLabel(QStringLiteral("Всё, что внесено на устройстве, остаётся в очереди и уйдёт на сервер после "
                                 "входа. Пока входа нет, работа с базой не прерывается.")));
    // Why the form is back when the server ended the sign-in: the stored result of that run.
    signedOutReason_ = new QLabel;
    signedOutReason_->setObjectName(QStringLiteral("sync-signed-out"));
    signedOutReason_->setProperty("role", QStringLiteral("error"));
    signedOutReason_->setWordWrap(true);
    signedOutReason_->setTextFormat(Qt::PlainText);
    formLayout->addWidget(signedOutReason_);
    address_ = new QLineEdit(qs(sync_->serverUrl().value_or(std::string())));
    address_->setObjectName(QStringLiteral("sync-url"));
    address_->setInputMethodHints(Qt::ImhUrlCharactersOnly);
    formLayout->addWidget(new FieldRow(QStringLiteral("Адрес сервера"), address_));
    addressNote_ = hintLabel(QString());
    addressNote_->setObjectName(QStringLiteral("sync-url-note"));
    formLayout->addWidget(addressNote_);
    // Without a login handed in, the one of the last sign-in, so that signing in again needs only the
    // password.
    login_ = new QLineEdit(initialLogin.isEmpty() && !sync_->signedIn()
                               ? qs(sync_->login().value_or(std::string()))
                               : initialLogin);
    login_->setObjectName(QStringLiteral("sync-login"));
    formLayout->addWidget(new FieldRow(QStringLiteral("Логин"), login_));
    password_ = new QLineEdit;
    password_->setObjectName(QStringLiteral("sync-password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    // Enter and the button lead to the same method, whose busy check ignores a second request
    // while the first runs.
    connect(password_, &QLineEdit::returnPressed, this, &SyncScreen::signIn);
    formLayout->addWidget(new FieldRow(QStringLiteral("Пароль"), password_));
    errorLine_ = new QLabel;
    errorLine_->setObjectName(QStringLiteral("sync-error"));
    errorLine_->setProperty("role", QStringLiteral("error"));
    errorLine_->setWordWrap(true);
    errorLine_->setTextFormat(Qt::PlainText);
    formLayout->addWidget(errorLine_);
    signInButton_ = new BusyButton(QStringLiteral("Войти"), QStringLiteral("Вход…"));
    signInButton_->setObjectName(QStringLiteral("sync-signin"));
    signInButton_->setProperty("filled", true);
    connect(signInButton_, &QPushButton::clicked, this, &SyncScreen::signIn);
    formLayout->addWidget(signInButton_, 0, Qt::AlignLeft);
    return form_;
}

// The state while signed in.
QWidget* SyncScreen::buildStatus() {
    status_ = new QWidget;
    status_->setObjectName(QStringLiteral("sync-status"));
    auto* statusLayout = new QVBoxLayout(status_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(8);
    statusLayout->addWidget(titleLabel(QStringLiteral("Сервер")));
    // Makes an empty line and returns it; the texts come from redraw(), which is why the
    // constructor has to call that before the page is of use.
    auto line = [statusLayout](const QString& key) {
        auto* label = new QLabel;
        label->setObjectName(key);
        label->setWordWrap(true);
        label->setTextFormat(Qt::PlainText);
        statusLayout->addWidget(label);
        return label;
    };
    server_ = line(QStringLiteral("sync-server"));
    server_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    user_ = line(QStringLiteral("sync-user"));
    binding_ = line(QStringLiteral("sync-binding"));
    lastRun_ = line(QStringLiteral("sync-last"));
    result_ = new ClampLabel(QString(), 4);
    result_->setObjectName(QStringLiteral("sync-result"));
    result_->setSmall();
    statusLayout->addWidget(result_);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    syncNow_ = new BusyButton(QStringLiteral("Синхронизировать"), QStringLiteral("Синхронизация…"));
    syncNow_->setObjectName(QStringLiteral("sync-now"));
    syncNow_->setProperty("filled", true);
    syncNow_->setIcon(lineIcon(LineIcon::sync, &Theme::onPrimary));
    // No flag is set here, unlike for signing in and out: whether a cycle runs is read from the
    // sync status in redraw(), so a cycle started elsewhere shows on this button too.
    connect(syncNow_, &QPushButton::clicked, this, [this] { sync_->syncNow(); });
    actions->addWidget(syncNow_);
    // While a cycle runs the spinner stands in for the button's icon.
    syncSpinner_ = new IconSpinner(syncNow_);
    syncSpinner_->setObjectName(QStringLiteral("sync-spinner"));
    syncSpinner_->hide();
    signOutButton_ = new BusyButton(QStringLiteral("Выйти"), QStringLiteral("Выход…"));
    signOutButton_->setObjectName(QStringLiteral("sync-signout"));
    signOutButton_->setFlat(true);
    connect(signOutButton_, &QPushButton::clicked, this, &SyncScreen::signOut);
    actions->addWidget(signOutButton_);
    actions->addStretch(1);
    statusLayout->addLayout(actions);
    return status_;
}

SyncScreen::SyncScreen(Register& reg, SyncStatus& sync, UpdateController* update, PageStack* pages,
                       const QString& initialLogin, QWidget* parent)
    : Page(parent), reg_(&reg), sync_(&sync), pages_(pages) {
    setObjectName(QStringLiteral("sync-screen"));
    QVBoxLayout* outer = pageWithBar(this, QStringLiteral("Синхронизация"));
    const ScrolledColumn page = scrolledColumn(640, QMargins(16, 16, 16, 16), 12);
    QVBoxLayout* layout = page.layout;

    layout->addWidget(buildForm(initialLogin));

    layout->addWidget(buildStatus());

    layout->addWidget(new Divider);

    // The queue.
    layout->addWidget(titleLabel(QStringLiteral("Очередь")));
    // Returns the number's label so that redraw() can update it. The zero stands until the first
    // count answer arrives.
    auto row = [layout](const QString& text, const QString& key) {
        auto* line = new QHBoxLayout;
        line->addWidget(new QLabel(text), 1);
        auto* number = new QLabel(QStringLiteral("0"));
        number->setObjectName(key);
        QFont bold = number->font();
        bold.setWeight(QFont::DemiBold);
        number->setFont(bold);
        line->addWidget(number);
        layout->addLayout(line);
        return number;
    };
    waiting_ = row(QStringLiteral("Ждут отправки"), QStringLiteral("sync-count-waiting"));
    conflicts_ = row(QStringLiteral("Конфликты — нужно решение"), QStringLiteral("sync-count-conflicts"));
    rejected_ = row(QStringLiteral("Отклонены сервером"), QStringLiteral("sync-count-rejected"));
    conflictsBox_ = new QWidget;
    conflictsBox_->setObjectName(QStringLiteral("sync-conflicts-box"));
    auto* conflictsLayout = new QVBoxLayout(conflictsBox_);
    conflictsLayout->setContentsMargins(0, 0, 0, 0);
    conflictsLayout->setSpacing(8);
    conflictsLayout->addWidget(hintLabel(QStringLiteral(
        "Конфликтная операция остаётся в очереди, ничего не потеряно: ни ваша правка, ни чужая "
        "молча не побеждает. Решите, как поступить.")));
    auto* openConflicts = new QPushButton(QStringLiteral("Решить конфликты"));
    openConflicts->setObjectName(QStringLiteral("sync-open-conflicts"));
    openConflicts->setProperty("filled", true);
    connect(openConflicts, &QPushButton::clicked, this, [this] {
        // Without a page stack there is nowhere to open a page; the button is hidden in that case
        // and this check backs it up.
        if (!pages_) return;
        // The callback is kept beyond this click and may run after the screen was destroyed. The
        // QPointer is null by then, and the recount is skipped.
        QPointer<SyncScreen> guard(this);
        Navigator(*reg_, pages_, sync_).openConflicts([guard] {
            if (guard) guard->loadCounts();
        });
    });
    openConflicts->setVisible(pages_ != nullptr);
    conflictsLayout->addWidget(openConflicts, 0, Qt::AlignLeft);
    layout->addWidget(conflictsBox_);
    openQueue_ = new QPushButton(QStringLiteral("Очередь и ошибки"));
    openQueue_->setObjectName(QStringLiteral("sync-open-queue"));
    connect(openQueue_, &QPushButton::clicked, this, [this] {
        if (!pages_) return;
        QPointer<SyncScreen> guard(this);
        // Work on the queue page can change the outbox, so the counts are read again through the
        // same kind of guard.
        Navigator(*reg_, pages_, sync_).openPending([guard] {
            if (guard) guard->loadCounts();
        });
    });
    layout->addWidget(openQueue_, 0, Qt::AlignLeft);
    openQueue_->setVisible(pages_ != nullptr);

    // The divider belongs to the tile and is added only with it, so a page without an update
    // controller does not end in a bare line.
    if (update) {
        layout->addWidget(new Divider);
        layout->addWidget(new UpdateStatusTile(*update));
    }
    layout->addStretch(1);
    outer->addWidget(page.scroll, 1);

    connect(sync_, &SyncStatus::changed, this, &SyncScreen::onChanged);
    // Needs the form, the status and the queue rows to exist already, as it writes to all of them.
    // The numbers follow once loadCounts() has its answer.
    redraw();
    loadCounts();
}

void SyncScreen::onChanged() {
    // Redrawing first shows a changed sign-in or a running cycle at once, with the old counts,
    // instead of waiting for the database.
    redraw();
    loadCounts();
}

void SyncScreen::loadCounts() {
    // Several change signals can start overlapping queries. If queries 4 and 5 are both out, the
    // answer to 4 no longer matches the counter and is dropped, so older counts cannot replace
    // newer ones.
    const std::uint64_t generation = ++countsGeneration_;
    Register* reg = reg_;
    runAsync(
        this, *reg_, [reg]() { return reg->localBase().outboxCounts(); },
        [this, generation](std::map<std::string, std::int64_t> counts) {
            if (generation != countsGeneration_) return;
            counts_ = std::move(counts);
            redraw();
        });
}

void SyncScreen::signIn() {
    if (busy_) return;
    busy_ = true;
    // The previous error goes before the redraw, so the form does not show an old failure beside a
    // running attempt.
    error_.reset();
    redraw();
    QPointer<SyncScreen> guard(this);
    // The three fields are copied as the call is made, and redraw() has already disabled them
    // until the callback resets busy_.
    sync_->signIn(login_->text().toStdString(), password_->text().toStdString(),
                  address_->text().toStdString(), [guard](std::exception_ptr failure) {
                      if (!guard) return;
                      guard->busy_ = false;
                      if (!failure) {
                          // The password leaves the field only after a success. After a failure it
                          // stays, so a wrong address or login can be corrected without typing it
                          // again.
                          guard->password_->clear();
                          guard->redraw();
                          return;
                      }
                      try {
                          // The exception's type decides where it is told: a server refusal, an
                          // unreachable network and a token store error appear as a line in the
                          // form, and anything else goes to the failure reporter.
                          std::rethrow_exception(failure);
                      } catch (const ApiException& refused) {
                          guard->error_ = qs(refused.message());
                      } catch (const NetworkFailure& unreachable) {
                          guard->error_ = qs(unreachable.message());
                      } catch (const TokenStoreError& noStore) {
                          guard->error_ = qs(noStore.message());
                      } catch (...) {
                          // The form is released before reporting, since this branch returns and
                          // never reaches the redraw at the end.
                          guard->redraw();
                          FailureReporter::report(failure);
                          return;
                      }
                      guard->redraw();
                  });
}

void SyncScreen::signOut() {
    if (signingOut_) return;
    signingOut_ = true;
    redraw();
    QPointer<SyncScreen> guard(this);
    sync_->signOut([guard](std::exception_ptr failure) {
        if (guard) {
            guard->signingOut_ = false;
            guard->redraw();
        }
        // Stands outside the guard's check, so a failed sign-out is reported even when the page
        // was closed in the meantime.
        if (failure) FailureReporter::report(failure);
    });
}

void SyncScreen::redraw() {
    const bool signedIn = sync_->signedIn();
    form_->setVisible(!signedIn);
    status_->setVisible(signedIn);
    // Compares with the previous redraw to catch the moment a sign-in ends. A page opened while
    // signed in may have started with an empty login, which is filled now; a login already in the
    // field is kept.
    if (wasSignedIn_ && !signedIn && login_->text().isEmpty())
        login_->setText(qs(sync_->login().value_or(std::string())));
    wasSignedIn_ = signedIn;
    // The engine stores a refused sign-in as this text followed by the server's reason.
    static const QString signInAgain = QStringLiteral("Нужно войти заново");
    const auto stored = sync_->lastResult();
    // All three conditions count: a stored result with this beginning explains nothing while
    // someone is signed in, and other results are not a reason for the form being back.
    const bool endedByServer = !signedIn && stored && qs(*stored).startsWith(signInAgain);
    signedOutReason_->setText(endedByServer ? qs(*stored) : QString());
    // A sign-in tried from the form says its own outcome instead.
    signedOutReason_->setVisible(endedByServer && !busy_ && !error_);

    const bool bound = sync_->isBound();
    // A bound database puts its server's address back on each redraw. An unbound one leaves the
    // field alone, so an address being typed survives the redraws caused by signals and counts.
    if (bound) address_->setText(qs(sync_->serverUrl().value_or(std::string())));
    address_->setReadOnly(bound);
    addressNote_->setText(bound ? QStringLiteral("База привязана к этому серверу и работает только с ним")
                                : QStringLiteral("Нужен https:// (http — только для этого же устройства)"));
    errorLine_->setText(error_.value_or(QString()));
    errorLine_->setVisible(error_.has_value());
    signInButton_->setBusy(busy_);
    // Separate from the read-only state above: read-only lasts as long as the binding, while this
    // lock lasts for one attempt.
    address_->setEnabled(!busy_);
    login_->setEnabled(!busy_);
    password_->setEnabled(!busy_);

    server_->setText(qs(sync_->serverUrl().value_or(std::string())));
    const auto user = sync_->userName();
    user_->setText(QStringLiteral("Вошли как: ") + (user ? qs(*user) : QStringLiteral("—")));
    binding_->setText(bound
                          ? QStringLiteral("База привязана к серверу")
                          : QStringLiteral("База ещё не привязана: это произойдёт при первой синхронизации"));
    const auto last = sync_->lastSyncAt();
    lastRun_->setText(last ? QStringLiteral("Последняя синхронизация: ") +
                                 formatDate(*last, DatePrecision::exact)
                           : QStringLiteral("Синхронизации ещё не было"));
    const auto result = sync_->lastResult();
    result_->setText(result ? qs(*result) : QString());
    result_->setVisible(result.has_value());
    result_->setColour(sync_->lastOk() ? &Theme::onSurface : &Theme::error);
    const bool running = sync_->busy();
    // Comes before place() below, which measures the text the button has at that moment.
    syncNow_->setBusy(running);
    if (running) {
        // A transparent icon keeps the icon's space, so the text does not shift when the spinner
        // takes over. Its 16 pixels match the spinner's size and the width counted in place();
        // change them together.
        QPixmap blank(16, 16);
        blank.fill(Qt::transparent);
        syncNow_->setIcon(QIcon(blank));
        // The cast relies on buildStatus() having stored an IconSpinner in this field.
        static_cast<IconSpinner*>(syncSpinner_)->place();
    } else {
        syncNow_->setIcon(lineIcon(LineIcon::sync, &Theme::onPrimary));
    }
    syncSpinner_->setVisible(running);
    signOutButton_->setBusy(signingOut_);
    // Signing out is held back while a cycle runs as well as during a sign-out. Set after
    // setBusy(), so this line has the last word on whether the button is enabled.
    signOutButton_->setEnabled(!running && !signingOut_);

    // Uses the last accepted counts, so a redraw caused by a signal shows the earlier numbers
    // until the new query answers.
    const QueueSummary summary = QueueSummary::of(counts_);
    waiting_->setText(QString::number(summary.waiting));
    conflicts_->setText(QString::number(summary.conflicts));
    setAlarm(conflicts_, summary.conflicts > 0);
    rejected_->setText(QString::number(summary.rejected));
    setAlarm(rejected_, summary.rejected > 0);
    // The box holds both the explanation and the button that opens the conflicts, so that way in
    // exists only while there is at least one.
    conflictsBox_->setVisible(summary.conflicts > 0);
}

}  // namespace norvane
