/*
 * Joins the project list's state, its reads and its widgets. A gesture goes to the state, which
 * records it and returns a request; run() shows the loading state, reads the groups in the
 * background, hands the answer or the failure back to the state and redraws. The end of a sync
 * cycle and the return from a project page repeat the last request the same way. Widgets take
 * their content from the state in redraw(), so a change of state shows only after that call.
 */
#include "ui/projects/projects_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <utility>

#include "sync/sync_status.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/spinner.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/text.h"
#include "ui/projects/project_dialog.h"
#include "ui/projects/projects_list.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/navigator.h"
#include "ui/shell/theme.h"

namespace norvane {

// The order matters: buildSearchBar() creates the field and the chip that are connected further
// down, and the list must exist before the StateSwitch that wraps it. The first run() comes last
// because its redraw touches the strip, the model, the button and the switch.
ProjectsScreen::ProjectsScreen(Register& reg, SyncStatus* sync, PageStack* pages, QWidget* parent)
    : Page(parent), reg_(&reg), sync_(sync), pages_(pages) {
    setObjectName(QStringLiteral("projects-page"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new PageBar(QStringLiteral("Проекты и заказы"), this));

    layout->addWidget(buildSearchBar());

    progress_ = new ProgressStrip;
    progress_->setObjectName(QStringLiteral("projects-progress"));
    progress_->setFixedHeight(2);
    // The strip keeps its 2 pixels while hidden; otherwise the list would jump each time loading
    // starts or ends.
    QSizePolicy keep = progress_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    progress_->setSizePolicy(keep);
    layout->addWidget(progress_);

    model_ = new ProjectsModel(state_, this);
    list_ = new ProjectsList(*model_);
    body_ = new StateSwitch(list_);
    body_->setObjectName(QStringLiteral("projects-state"));
    body_->emptyText()->setObjectName(QStringLiteral("projects-empty"));
    layout->addWidget(body_, 1);

    // The button is a child of the page but in no layout, so it can lie over the list.
    create_ = new FloatingActionButton(QStringLiteral("+"), QStringLiteral("Новый проект"), this);
    create_->setObjectName(QStringLiteral("new-project"));
    create_->setLabel(QStringLiteral("Новый проект"));

    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { run(state_.setText(text)); });
    connect(archivedChip_, &Chip::toggled, this, [this](bool checked) { run(state_.setArchived(checked)); });
    connect(list_, &ProjectsList::opened, this, &ProjectsScreen::open);
    connect(create_, &QPushButton::clicked, this, &ProjectsScreen::create);
    // The field's text is already the state's query, as each change is passed on, so a retry asks
    // the same question again.
    connect(body_, &StateSwitch::retryRequested, this, [this]() { run(state_.setText(search_->text())); });
    if (sync_) connect(sync_, &SyncStatus::cycleEnded, this, [this]() { run(state_.rerun()); });
    setFocusProxy(search_);
    run(state_.setText(QString()));
}

// The search field over the "Архивные" chip.
QWidget* ProjectsScreen::buildSearchBar() {
    auto* top = new QWidget;
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(16, 4, 16, 4);
    topLayout->setSpacing(8);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("projects-search"));
    search_->setPlaceholderText(QStringLiteral("Название или шифр проекта или заказа"));
    search_->addAction(lineIcon(LineIcon::search, &Theme::onSurfaceVariant), QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    topLayout->addWidget(search_);
    auto* chips = new QHBoxLayout;
    archivedChip_ = new Chip(Chip::Kind::filter, QStringLiteral("Архивные"));
    archivedChip_->setObjectName(QStringLiteral("projects-archived"));
    chips->addWidget(archivedChip_);
    chips->addStretch(1);
    topLayout->addLayout(chips);
    return top;
}

// The state is already loading when this is called, so the first redraw brings up the progress
// strip before the read starts.
void ProjectsScreen::run(const ProjectsRequest& request) {
    redraw();
    // The read outlives this call, while the request is a reference to the caller's temporary. The
    // lambda therefore takes its own copy, and a plain Register pointer instead of the page.
    Register* reg = reg_;
    // All runs share request_, by which runLatest tells the newest read from older ones. The state
    // needs this: apply() labels the rows with the current query, so the answer to an earlier text
    // would get the wrong label.
    runLatest(
        this, *reg_, request_,
        [reg, request]() { return reg->projects().groups(request.query, request.archived); },
        [this](std::vector<ProjectGroup> groups) {
            state_.apply(std::move(groups));
            redraw();
            Q_EMIT applied();
        },
        // A failed first read says what failed, with a way to try again, instead of loading for ever; a
        // failed reload keeps the list and goes to the reporter.
        AsyncFailure{{}, [this](std::exception_ptr error) {
                         const bool shown = state_.fail(QStringLiteral("Проекты не загружены: ") +
                                                        FailureReporter::messageOf(error));
                         redraw();
                         Q_EMIT applied();
                         return shown;
                     }});
}

// The button is raised again on each redraw to stay above the list and its replacement pages.
void ProjectsScreen::redraw() {
    progress_->setVisible(state_.loading());
    model_->refresh();
    create_->raise();
    // A new read does not clear the failure, so during a retry the message stays under the
    // progress strip until an answer is applied or a new message replaces it.
    if (state_.failure()) {
        body_->showFailure(*state_.failure());
    } else if (state_.empty()) {
        body_->showEmpty(state_.emptyText());
    } else {
        // While the first answer comes the list stays empty under the progress strip.
        body_->showContent();
    }
}

void ProjectsScreen::open(const std::string& projectId) {
    if (!pages_) return;
    // The callback may come after this page is gone, hence the guard. When it comes, the list is
    // read again with the same query, so changes made on the project page show up.
    QPointer<ProjectsScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openProject(projectId, [guard] {
        if (guard) guard->run(guard->state_.rerun());
    });
}

void ProjectsScreen::create() {
    QPointer<ProjectsScreen> guard(this);
    showNewProjectDialog(this, *reg_, qs(state_.query()), std::nullopt,
                         [guard](const std::optional<Project>& saved) {
                             // Without a saved project nothing happens. With one, its page opens,
                             // and this list picks up the new row through the rerun that open()
                             // arranges.
                             if (guard && saved) guard->open(saved->id);
                         });
}

}  // namespace norvane
