/*
 * Builds the page once, then keeps it up to date by two routes. rebuild() recreates the count and
 * issue rows and runs only after a snapshot was accepted; redraw() sets texts, visibility and busy
 * marks on widgets that already exist and runs after each change of state. A gesture first asks
 * the state for a numbered read, then hands the database work to runAsync(), and its answer goes
 * back into the state with that number. The work lambdas hold the register pointer and copied
 * values, not the page, so they touch no widget.
 */
#include "ui/sync/status_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "common/text.h"
#include "sync/sync_status.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/buttons.h"
#include "ui/kit/layout.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

QLabel* smallLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    // QLabel's default format guesses, and would render text that looks like HTML as markup. Issue
    // rows come from stored data, so they are shown character for character.
    label->setTextFormat(Qt::PlainText);
    label->setFont(typeFont(TypeRole::small));
    return label;
}

}  // namespace

QString tableTitle(const std::string& table) { return qs(LocalBase::tableTitle(table).value_or(table)); }

StatusScreen::StatusScreen(Register& reg, std::function<void()> onChanged, SyncStatus* sync, QWidget* parent)
    : Page(parent), reg_(&reg), sync_(sync), onChanged_(std::move(onChanged)) {
    setObjectName(QStringLiteral("status-screen"));
    QVBoxLayout* outer = pageWithBar(this, QStringLiteral("Локальная база"));
    const ScrolledColumn page = scrolledColumn(640, QMargins(16, 16, 16, 16), 12);
    QVBoxLayout* layout = page.layout;

    layout->addWidget(titleLabel(QStringLiteral("Что лежит на устройстве")));
    // Stays empty until the first snapshot is accepted; rebuild() fills it.
    countRows_ = new QVBoxLayout;
    countRows_->setSpacing(4);
    layout->addLayout(countRows_);

    layout->addWidget(buildIssuesBox());

    addActorSection(layout);
    addLoadSection(layout);

    messageLine_ = new QLabel;
    messageLine_->setObjectName(QStringLiteral("status-message"));
    messageLine_->setWordWrap(true);
    messageLine_->setTextFormat(Qt::PlainText);
    QFont medium = messageLine_->font();
    medium.setWeight(QFont::Medium);
    messageLine_->setFont(medium);
    layout->addWidget(messageLine_);
    layout->addStretch(1);
    outer->addWidget(page.scroll, 1);

    // Has to follow the building of all sections, since redraw() uses widgets from each of them.
    // It also hides the issues box and the message line, which have nothing to show until an
    // answer arrives.
    redraw();
    refresh();
    // The author field is filled from the database here and nowhere else. redraw() leaves it
    // alone, so a sign-in or sign-out that triggers a redraw does not wipe what is being typed.
    Register* target = reg_;
    runAsync(
        this, *reg_, [target]() { return target->localBase().actor(); },
        [this](std::optional<std::string> actor) { actor_->setText(qs(actor.value_or(std::string()))); });
}

// The integrity issues with what to do about them and "Проверить снова"; hidden while there are none.
QWidget* StatusScreen::buildIssuesBox() {
    issuesBox_ = new QWidget;
    auto* issuesOuter = new QVBoxLayout(issuesBox_);
    issuesOuter->setContentsMargins(0, 0, 0, 0);
    issuesOuter->setSpacing(8);
    // The divider sits inside the box that redraw() hides, so no stray line remains on the page
    // when there are no issues.
    issuesOuter->addWidget(new Divider);
    auto* issues = new QWidget;
    issues->setObjectName(QStringLiteral("integrity-issues"));
    auto* issuesLayout = new QVBoxLayout(issues);
    issuesLayout->setContentsMargins(0, 0, 0, 0);
    issuesLayout->setSpacing(8);
    auto* issuesTitle = titleLabel(QStringLiteral("Требуется разбор данных"));
    issuesTitle->setProperty("role", QStringLiteral("error"));
    issuesLayout->addWidget(issuesTitle);
    issuesLayout->addWidget(smallLabel(QStringLiteral(
        "В базе на устройстве есть записи, которые противоречат правилам учёта. Ничего не удалено и не "
        "объединено: решите, какая запись верная, исправьте её в карточке и нажмите «Проверить снова».")));
    issueRows_ = new QVBoxLayout;
    issueRows_->setSpacing(4);
    issuesLayout->addLayout(issueRows_);
    recheck_ = new QPushButton(QStringLiteral("Проверить снова"));
    recheck_->setObjectName(QStringLiteral("integrity-recheck"));
    connect(recheck_, &QPushButton::clicked, this, &StatusScreen::recheck);
    issuesLayout->addWidget(recheck_, 0, Qt::AlignLeft);
    issuesOuter->addWidget(issues);
    return issuesBox_;
}

// Who the edits are recorded as: the hint and the field with "Сохранить".
void StatusScreen::addActorSection(QVBoxLayout* layout) {
    layout->addWidget(new Divider);
    layout->addWidget(titleLabel(QStringLiteral("Автор правок")));
    actorHint_ = smallLabel(QString());
    actorHint_->setObjectName(QStringLiteral("actor-hint"));
    actorHint_->setProperty("role", QStringLiteral("hint"));
    layout->addWidget(actorHint_);
    // The page also works without a sync status, and the hint is then the signed-out one. A change
    // needs redraw() only, because the sign-in affects no count or issue row.
    if (sync_) connect(sync_, &SyncStatus::changed, this, &StatusScreen::redraw);
    auto* actorRow = new QHBoxLayout;
    actorRow->setSpacing(8);
    actor_ = new QLineEdit;
    actor_->setObjectName(QStringLiteral("actor-field"));
    actor_->setPlaceholderText(QStringLiteral("например Иванов И."));
    actorRow->addWidget(actor_, 1);
    auto* saveActor = new QPushButton(QStringLiteral("Сохранить"));
    saveActor->setObjectName(QStringLiteral("actor-save"));
    saveActor->setProperty("filled", true);
    connect(saveActor, &QPushButton::clicked, this, &StatusScreen::saveActor);
    actorRow->addWidget(saveActor);
    layout->addLayout(actorRow);
}

// The loading of a server export into an empty register.
void StatusScreen::addLoadSection(QVBoxLayout* layout) {
    layout->addWidget(new Divider);
    layout->addWidget(titleLabel(QStringLiteral("Загрузить выгрузку сервера (JSON)")));
    auto* loadRow = new QHBoxLayout;
    loadRow->setSpacing(8);
    path_ = new QLineEdit;
    path_->setObjectName(QStringLiteral("export-path"));
    path_->setPlaceholderText(QStringLiteral("например D:\\build\\export.json"));
    loadRow->addWidget(path_, 1);
    load_ = new BusyButton(QStringLiteral("Загрузить"), QStringLiteral("Загрузка…"));
    load_->setObjectName(QStringLiteral("export-load"));
    load_->setProperty("filled", true);
    connect(load_, &QPushButton::clicked, this, &StatusScreen::load);
    loadRow->addWidget(load_);
    layout->addLayout(loadRow);
    auto* loadNote = new QLabel(QStringLiteral(
        "Загрузка возможна только в пустую базу: поверх существующих данных две истории слились бы в одну."));
    loadNote->setWordWrap(true);
    QFont noteFont = loadNote->font();
    noteFont.setPixelSize(12);
    loadNote->setFont(noteFont);
    layout->addWidget(loadNote);
}

void StatusScreen::refresh() {
    // The number is taken before the work starts. If a re-check begins while this read runs, this
    // one holds 1 and the re-check 2, so this answer is refused and the rows wait for the second.
    const StatusRead read = state_.refresh();
    Register* reg = reg_;
    runAsync(
        this, *reg_, [reg]() { return StatusState::read(*reg); },
        [this, read](StatusSnapshot snapshot) {
            if (!state_.apply(read, std::move(snapshot))) return;
            rebuild();
            redraw();
        });
}

void StatusScreen::recheck() {
    // Nothing comes back while a re-check is running, so a second click starts no second job. The
    // redraw that follows disables the button before the work is queued.
    const std::optional<StatusRead> read = state_.recheck();
    if (!read) return;
    redraw();
    Register* reg = reg_;
    runAsync(
        this, *reg_,
        [reg]() {
            // The check and the read share one job, in this order, so the snapshot holds the
            // issues as the check left them.
            reg->localBase().recheckIntegrity();
            return StatusState::read(*reg);
        },
        [this, read = *read](StatusSnapshot snapshot) {
            // Rows are rebuilt only when the snapshot was taken, but the redraw and the callback
            // run either way: the re-check has ended, so its button must come back and the opener
            // must hear of it.
            if (state_.recheckEnded(read, std::move(snapshot))) rebuild();
            redraw();
            if (onChanged_) onChanged_();
        },
        AsyncFailure{[this] {
                         // Without this the rechecking flag would stay set after an exception, and
                         // both the button and the state would refuse every later re-check.
                         state_.recheckFailed();
                         redraw();
                     },
                     {}});
}

void StatusScreen::saveActor() {
    // Copied before the work starts, so the text that is stored and the text that picks the
    // message are the same even if the field is edited meanwhile. Saving takes no read number and
    // therefore supersedes no read in flight.
    const std::string text = actor_->text().toStdString();
    Register* reg = reg_;
    runAsync(
        this, *reg_, [reg, text]() { reg->localBase().setActor(text); },
        [this, text]() {
            state_.actorSaved(text);
            redraw();
        });
}

void StatusScreen::load() {
    // A load shares the read counter with the re-check but has its own flag, so the two can
    // overlap. If the load holds 2 and a re-check then takes 3, the load still reports its summary
    // while its snapshot is dropped, and the rows come from read 3.
    const std::optional<StatusRead> read = state_.load();
    if (!read) return;
    redraw();
    // Spaces around a pasted path are cut here, before the path is copied into the work.
    const std::string path = trimText(path_->text().toStdString());
    Register* reg = reg_;
    runAsync(
        this, *reg_,
        [reg, path]() {
            const LoadResult loaded = reg->localBase().loadExportFile(path);
            // The summary and the fresh counts travel as one answer, so the page can show what was
            // loaded next to the new numbers.
            return std::pair(loaded.summary(), StatusState::read(*reg));
        },
        [this, read = *read](std::pair<std::string, StatusSnapshot> answer) {
            if (state_.loadEnded(read, answer.first, std::move(answer.second))) rebuild();
            redraw();
            if (onChanged_) onChanged_();
        },
        AsyncFailure{{}, [this](std::exception_ptr failure) {
                         state_.loadFailed(failure);
                         redraw();
                         return true;
                     }});
}

void StatusScreen::rebuild() {
    // Old rows go first; otherwise each accepted snapshot would add its rows below the previous
    // ones.
    clearLayout(countRows_);
    for (const auto& [table, count] : state_.counts()) {
        auto* row = new QHBoxLayout;
        auto* title = new QLabel(tableTitle(table));
        row->addWidget(title, 1);
        auto* number = new QLabel(QString::number(count));
        number->setObjectName(QStringLiteral("count-") + qs(table));
        row->addWidget(number);
        countRows_->addLayout(row);
    }
    // Only fills the rows. Whether their box is visible is decided in redraw(), so a rebuild has
    // to be followed by one.
    rebuildIssues();
}

void StatusScreen::redraw() {
    // The signature is the device's own, whoever is signed in to the server.
    actorHint_->setText(
        sync_ && sync_->signedIn()
            ? QStringLiteral("Подпись попадает в историю и журнал изменений. Вход на сервер её не "
                             "меняет: автор — то, что указано здесь; если пусто, автор остаётся "
                             "неизвестным.")
            : QStringLiteral("Подпись попадает в историю и журнал изменений. Учётных записей пока "
                             "нет, поэтому автор — то, что указано здесь; если пусто, автор "
                             "остаётся неизвестным."));
    issuesBox_->setVisible(!state_.issues().empty());
    recheck_->setEnabled(!state_.rechecking());
    load_->setBusy(state_.loading());
    // The label is hidden as well as emptied, since a visible empty label would still take up a
    // gap in the column.
    messageLine_->setText(state_.message().value_or(QString()));
    messageLine_->setVisible(state_.message().has_value());
}

void StatusScreen::rebuildIssues() {
    clearLayout(issueRows_);
    for (const IntegrityIssueView& issue : state_.issues()) {
        auto* title = new QLabel(qs(issue.title));
        title->setWordWrap(true);
        title->setTextFormat(Qt::PlainText);
        QFont bold = title->font();
        bold.setWeight(QFont::DemiBold);
        title->setFont(bold);
        issueRows_->addWidget(title);
        // An issue is one bold title followed by one bulleted line for each of its rows; an issue
        // without rows shows just the title.
        for (const std::string& text : issue.rows) {
            issueRows_->addWidget(smallLabel(QStringLiteral("• ") + qs(text)));
        }
    }
}

}  // namespace norvane
