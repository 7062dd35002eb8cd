#include "ui/projects/projects_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "sync/sync_status.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/row_list.h"
#include "ui/kit/spinner.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/text.h"
#include "ui/projects/project_dialog.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/navigator.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr int listRowHeight = 60;
constexpr int footerHeight = 88;
constexpr int listIndentPerLevel = 28;

class ProjectsDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = static_cast<const ProjectsModel*>(index.model());
        return {option.rect.width(), model->isFooter(index.row()) ? footerHeight : listRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const auto* model = static_cast<const ProjectsModel*>(index.model());
        const ProjectsRow* row = model->rowAt(index.row());
        if (!row) return;
        const Theme& theme = ThemeController::current();
        const QRect rect = option.rect;
        painter->save();
        if (option.state & QStyle::State_MouseOver) {
            QColor hover = theme.onSurface;
            hover.setAlphaF(0.06f);
            painter->fillRect(rect, hover);
        }
        const Project& project = row->summary.project;
        int left = rect.left() + 16 + listIndentPerLevel * row->level;
        painter->drawPixmap(
            QRect(left, rect.top() + (rect.height() - 24) / 2, 24, 24),
            linePixmap(project.parentId ? LineIcon::order : LineIcon::folder, theme.onSurfaceVariant, 24));
        left += 24 + 16;
        const int right = rect.right() - 16 - 24 - 8;
        const int width = std::max(0, right - left);
        const ProjectRowTexts texts = projectRowTexts(row->summary);
        const QFont small = typeFont(TypeRole::small, option.font);
        const QFontMetrics metrics(option.font);
        const QFontMetrics smallMetrics(small);
        const int height = metrics.lineSpacing() + smallMetrics.lineSpacing() + 2;
        int y = rect.top() + (rect.height() - height) / 2;
        painter->setFont(option.font);
        painter->setPen(theme.onSurface);
        painter->drawText(QRect(left, y, width, metrics.lineSpacing()), int(Qt::AlignLeft | Qt::AlignVCenter),
                          metrics.elidedText(texts.title, Qt::ElideRight, width));
        y += metrics.lineSpacing() + 2;
        painter->setFont(small);
        painter->setPen(theme.onSurfaceVariant);
        painter->drawText(QRect(left, y, width, smallMetrics.lineSpacing()),
                          int(Qt::AlignLeft | Qt::AlignVCenter),
                          smallMetrics.elidedText(texts.second, Qt::ElideRight, width));
        painter->drawPixmap(QRect(rect.right() - 16 - 24, rect.top() + (rect.height() - 24) / 2, 24, 24),
                            linePixmap(LineIcon::chevronRight, theme.onSurfaceVariant, 24));
        // Thin lines between rows.
        if (index.row() + 1 < model->rowCount() && !model->isFooter(index.row() + 1)) {
            painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), theme.divider);
        }
        if (option.state & QStyle::State_HasFocus) {
            painter->setPen(QPen(theme.primary, 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(rect.adjusted(1, 1, -1, -1));
        }
        painter->restore();
    }
};

}  // namespace

QString projectCountText(const ProjectSummary& summary) {
    if (summary.activeLinks == 0) {
        return summary.orders > 0 ? QStringLiteral("своего оборудования нет")
                                  : QStringLiteral("оборудование не добавлено");
    }
    const QString count = QString::number(summary.activeLinks);
    return summary.project.parentId ? QStringLiteral("верхних устройств: ") + count
                                    : QStringLiteral("напрямую в проекте: ") + count;
}

ProjectRowTexts projectRowTexts(const ProjectSummary& summary) {
    QStringList parts;
    if (summary.project.code) parts << QStringLiteral("шифр ") + qs(*summary.project.code);
    if (summary.orders > 0) parts << QStringLiteral("заказов: ") + QString::number(summary.orders);
    parts << projectCountText(summary);
    return {qs(summary.project.name), parts.join(QStringLiteral(" · "))};
}

// --- state ---

ProjectsRequest ProjectsState::setText(const QString& text) {
    query_ = text.toStdString();
    return rerun();
}

ProjectsRequest ProjectsState::setArchived(bool archived) {
    archived_ = archived;
    return rerun();
}

ProjectsRequest ProjectsState::rerun() {
    loading_ = true;
    return {query_, archived_};
}

void ProjectsState::apply(std::vector<ProjectGroup> groups) {
    rows_.clear();
    for (ProjectGroup& group : groups) {
        rows_.push_back({std::move(group.summary), 0});
        for (ProjectSummary& order : group.orders) rows_.push_back({std::move(order), 1});
    }
    loading_ = false;
    answered_ = true;
    shownQuery_ = query_;
    shownArchived_ = archived_;
    failure_.reset();
}

bool ProjectsState::fail(const QString& message) {
    loading_ = false;
    if (answered_) return false;
    failure_ = message;
    return true;
}

QString ProjectsState::emptyText() const {
    if (!shownQuery_.empty())
        return QStringLiteral("Ничего по запросу «") + qs(shownQuery_) + QStringLiteral("» нет.");
    if (shownArchived_) return QStringLiteral("Архивных проектов нет.");
    return QStringLiteral("Проектов пока нет. Создайте первый: направление или глобальный номер заказа.");
}

// --- model and list ---

ProjectsModel::ProjectsModel(const ProjectsState& state, QObject* parent)
    : KeyedListModel(parent), state_(state) {}

void ProjectsModel::refresh() {
    std::vector<std::string> keys;
    keys.reserve(state_.rows().size());
    for (const ProjectsRow& row : state_.rows()) keys.push_back(row.summary.project.id);
    // The footer stands under any project, and under none when there is none.
    const bool footer = !keys.empty();
    showKeys(std::move(keys), footer);
}

int ProjectsModel::rowOfKey(const QString& key) const {
    for (int row = 0; row < int(keys().size()); ++row) {
        if (QStringLiteral("project-") + qs(keys()[std::size_t(row)]) == key) return row;
    }
    return -1;
}

QVariant ProjectsModel::data(const QModelIndex& index, int role) const {
    const ProjectsRow* row = rowAt(index.row());
    if (!row) return {};
    switch (role) {
        case keyRole:
            return QStringLiteral("project-") + qs(row->summary.project.id);
        case idRole:
            return qs(row->summary.project.id);
        case levelRole:
            return row->level;
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return qs(row->summary.project.name);
        default:
            return {};
    }
}

ProjectsList::ProjectsList(ProjectsModel& model, QWidget* parent) : QListView(parent), model_(model) {
    setObjectName(QStringLiteral("projects-list"));
    setModel(&model_);
    setItemDelegate(new ProjectsDelegate(this));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    styleRowList(this);
}

QRect ProjectsList::rectOf(const QString& key) const {
    const int row = model_.rowOfKey(key);
    return row < 0 ? QRect() : visualRect(model_.index(row));
}

void ProjectsList::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    if (const ProjectsRow* row = model_.rowAt(indexAt(event->position().toPoint()).row()))
        Q_EMIT opened(row->summary.project.id);
}

void ProjectsList::keyPressEvent(QKeyEvent* event) {
    const ProjectsRow* row = model_.rowAt(currentIndex().row());
    if (row && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        Q_EMIT opened(row->summary.project.id);
        return;
    }
    QListView::keyPressEvent(event);
}

// --- page ---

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

    create_ = new FloatingActionButton(QStringLiteral("+"), QStringLiteral("Новый проект"), this);
    create_->setObjectName(QStringLiteral("new-project"));
    create_->setLabel(QStringLiteral("Новый проект"));

    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { run(state_.setText(text)); });
    connect(archivedChip_, &Chip::toggled, this, [this](bool checked) { run(state_.setArchived(checked)); });
    connect(list_, &ProjectsList::opened, this, &ProjectsScreen::open);
    connect(create_, &QPushButton::clicked, this, &ProjectsScreen::create);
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

void ProjectsScreen::run(const ProjectsRequest& request) {
    redraw();
    Register* reg = reg_;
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

void ProjectsScreen::redraw() {
    progress_->setVisible(state_.loading());
    model_->refresh();
    create_->raise();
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
    QPointer<ProjectsScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openProject(projectId, [guard] {
        if (guard) guard->run(guard->state_.rerun());
    });
}

void ProjectsScreen::create() {
    QPointer<ProjectsScreen> guard(this);
    showNewProjectDialog(this, *reg_, qs(state_.query()), std::nullopt,
                         [guard](const std::optional<Project>& saved) {
                             if (guard && saved) guard->open(saved->id);
                         });
}

}  // namespace norvane
