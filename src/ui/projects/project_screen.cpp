#include "ui/projects/project_screen.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "common/errors.h"
#include "sync/sync_status.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/buttons.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/text.h"
#include "ui/projects/project_dialog.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/navigator.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr int pageIndentPerLevel = 20;
constexpr int pageToggleWidth = 40;
constexpr int menuWidth = 40;
constexpr int candidateHeight = 48;

QRect pageToggleRect(const QRect& row, int level) { return rowToggleRect(row, level, pageIndentPerLevel); }

QRect menuRect(const QRect& row) {
    return QRect(row.right() - menuWidth - 4, row.top() + (row.height() - 36) / 2, 36, 36);
}

// An icon drawn in a colour role of the shown theme each time it paints.
class RoleIcon : public QWidget {
  public:
    RoleIcon(LineIcon kind, ThemeColour colour, int size = 20) : kind_(kind), colour_(colour), size_(size) {
        setFixedSize(size, size);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(0, 0, linePixmap(kind_, ThemeController::current().*colour_, size_));
    }

  private:
    LineIcon kind_;
    ThemeColour colour_;
    int size_;
};

ClampLabel* textLine(const QString& text, int lines, ThemeColour colour = &Theme::onSurface,
                     std::optional<TypeRole> role = std::nullopt) {
    auto* label = new ClampLabel(text, lines);
    label->setColour(colour);
    if (role) label->setTypeRole(*role);
    return label;
}

class TreeDelegate : public FixedRowDelegate {
  public:
    explicit TreeDelegate(QObject* parent) : FixedRowDelegate(ProjectTreeList::rowHeight, parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const auto* model = static_cast<const ProjectTreeModel*>(index.model());
        const ProjectTreeRow* row = model->rowAt(index.row());
        if (!row) return;
        const Theme& theme = ThemeController::current();
        const QRect rect = option.rect;
        painter->save();
        if (row->header) {
            QFont font = typeFont(TypeRole::caption, option.font);
            font.setWeight(QFont::DemiBold);
            painter->setFont(font);
            painter->setPen(theme.onSurfaceVariant);
            painter->drawText(rect.adjusted(16, 12, -16, 0), int(Qt::AlignLeft | Qt::AlignVCenter),
                              row->headerText);
            painter->restore();
            return;
        }
        if (model->openable() && (option.state & QStyle::State_MouseOver)) paintHover(painter, rect);
        const int indent = rect.left() + row->level * pageIndentPerLevel;
        if (row->expandable) paintToggle(painter, pageToggleRect(rect, row->level), row->expanded);
        const int left = indent + pageToggleWidth + 4;
        const int right = rect.right() - (row->unassignable ? menuWidth + 8 : 12);
        const int width = std::max(0, right - left);
        QFont title = option.font;
        title.setWeight(QFont::DemiBold);
        const QString line = treeNodeLine(row->node);
        std::optional<RowText> second;
        if (!line.isEmpty())
            second = RowText{typeFont(TypeRole::small, option.font), theme.onSurfaceVariant, line};
        paintRowTexts(painter, rect, left, width,
                      {title, theme.onSurface, qs(row->node.summary.device.displayName)}, second);
        if (row->unassignable)
            paintIconIn(painter, menuRect(rect), LineIcon::moreVertical, theme.onSurfaceVariant);
        painter->restore();
    }
};

class CandidateDelegate : public FixedRowDelegate {
  public:
    explicit CandidateDelegate(QObject* parent) : FixedRowDelegate(candidateHeight, parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const auto* model = static_cast<const CandidatesModel*>(index.model());
        const DeviceSummary* device = model->at(index.row());
        if (!device) return;
        const Theme& theme = ThemeController::current();
        const bool enabled = option.state & QStyle::State_Enabled;
        painter->save();
        if (enabled && (option.state & QStyle::State_MouseOver)) {
            QColor hover = theme.onSurface;
            hover.setAlphaF(0.06f);
            painter->fillRect(option.rect, hover);
        }
        const QRect text = option.rect.adjusted(12, 0, -12, 0);
        const QFont small = typeFont(TypeRole::small, option.font);
        const QFontMetrics metrics(option.font);
        const QFontMetrics smallMetrics(small);
        const int height = metrics.lineSpacing() + smallMetrics.lineSpacing();
        int y = option.rect.top() + (option.rect.height() - height) / 2;
        painter->setFont(option.font);
        painter->setPen(enabled ? theme.onSurface : theme.onSurfaceVariant);
        painter->drawText(QRect(text.left(), y, text.width(), metrics.lineSpacing()),
                          int(Qt::AlignLeft | Qt::AlignVCenter),
                          metrics.elidedText(qs(device->device.displayName), Qt::ElideRight, text.width()));
        y += metrics.lineSpacing();
        const auto code = device->primaryCode();
        painter->setFont(small);
        painter->setPen(theme.onSurfaceVariant);
        painter->drawText(QRect(text.left(), y, text.width(), smallMetrics.lineSpacing()),
                          int(Qt::AlignLeft | Qt::AlignVCenter),
                          code ? qs(code->codeOriginal) : QStringLiteral("без кода"));
        painter->restore();
    }
};

// Text buttons that carry the plus, as "Новый заказ" and "Нет в списке — завести карточку" do.
QPushButton* plusButton(const QString& text, const QString& key) {
    auto* button = new QPushButton(text);
    button->setObjectName(key);
    button->setIcon(lineIcon(LineIcon::plus, &Theme::primary));
    button->setProperty("text-button", true);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

ProjectLoad readProjectPage(Register& reg, const std::string& projectId) {
    ProjectQueries queries = reg.projects();
    ProjectLoad load;
    load.project = queries.byId(projectId);
    if (!load.project) return load;
    load.roots = queries.roots(projectId);
    load.links = queries.activeLinks(projectId);
    load.parent = queries.parentOf(*load.project);
    if (!load.project->parentId) load.orders = queries.ordersOf(load.project->id);
    return load;
}

QString treeNodeLine(const ProjectTreeNode& node) {
    QStringList parts;
    if (node.summary.typeName) parts << qs(*node.summary.typeName);
    if (const auto code = node.summary.primaryCode()) parts << qs(code->codeOriginal);
    if (node.slotLabel) parts << QStringLiteral("позиция ") + qs(*node.slotLabel);
    if (node.summary.device.archivedAt) parts << QStringLiteral("в архиве");
    return parts.join(QStringLiteral(" · "));
}

// --- state ---

void ProjectPageState::apply(ProjectLoad load) {
    project_ = std::move(load.project);
    parent_ = std::move(load.parent);
    orders_ = std::move(load.orders);
    roots_ = std::move(load.roots);
    linksByDevice_.clear();
    // A later link of the same device replaces an earlier one.
    for (ProjectDeviceLink& link : load.links) linksByDevice_[link.deviceId] = std::move(link);
    ++generation_;
    loading_ = false;
    failure_.reset();
    childrenByPath_.clear();
    expanded_.clear();
    flatten();
}

bool ProjectPageState::fail(const QString& message) {
    if (!loading_ && !failure_) return false;
    failure_ = message;
    loading_ = false;
    return true;
}

std::optional<ProjectChildrenLoad> ProjectPageState::toggle(const std::string& path) {
    if (expanded_.erase(path) > 0) {
        flatten();
        return std::nullopt;
    }
    if (childrenByPath_.count(path)) {
        expanded_.insert(path);
        flatten();
        return std::nullopt;
    }
    const ProjectTreeRow* row = rowAt(path);
    if (!row) return std::nullopt;
    return ProjectChildrenLoad{generation_, path, row->node.summary.device.id};
}

bool ProjectPageState::applyChildren(const ProjectChildrenLoad& load, std::vector<ProjectTreeNode> children) {
    if (load.generation != generation_ || !rowAt(load.path)) return false;
    childrenByPath_[load.path] = std::move(children);
    expanded_.insert(load.path);
    flatten();
    return true;
}

const ProjectTreeRow* ProjectPageState::rowAt(const std::string& path) const {
    for (const ProjectTreeRow& row : rows_) {
        if (!row.header && row.path == path) return &row;
    }
    return nullptr;
}

std::optional<ProjectDeviceLink> ProjectPageState::linkOf(const std::string& deviceId) const {
    const auto found = linksByDevice_.find(deviceId);
    if (found == linksByDevice_.end()) return std::nullopt;
    return found->second;
}

void ProjectPageState::flatten() {
    rows_.clear();
    if (!project_) return;
    std::vector<ProjectTreeNode> assemblies;
    std::vector<ProjectTreeNode> single;
    for (const ProjectTreeNode& node : roots_) (node.hasChildren ? assemblies : single).push_back(node);
    const auto group = [&](const char* title, const std::vector<ProjectTreeNode>& nodes) {
        if (nodes.empty()) return;
        ProjectTreeRow header;
        header.header = true;
        header.title = title;
        header.headerText = QString::fromUtf8(title) + QStringLiteral(" · ") + QString::number(nodes.size());
        header.path = std::string("group-") + title;
        rows_.push_back(std::move(header));
        flattenInto(nodes, 0, "node-" + std::to_string(generation_), true);
    };
    group("ПЧ и сборки", assemblies);
    group("Отдельные узлы", single);
}

void ProjectPageState::flattenInto(const std::vector<ProjectTreeNode>& nodes, int level,
                                   const std::string& parentPath, bool roots) {
    for (const ProjectTreeNode& node : nodes) {
        ProjectTreeRow row;
        row.node = node;
        row.level = level;
        row.path = parentPath + "/" + node.summary.device.id;
        row.expandable = node.hasChildren && level < maximumLevel;
        row.expanded = row.expandable && expanded_.count(row.path) > 0;
        row.unassignable = roots && !archived();
        const std::string path = row.path;
        const bool open = row.expanded;
        rows_.push_back(std::move(row));
        if (!open) continue;
        const auto cached = childrenByPath_.find(path);
        if (cached != childrenByPath_.end()) flattenInto(cached->second, level + 1, path, false);
    }
}

// --- tree model and list ---

ProjectTreeModel::ProjectTreeModel(const ProjectPageState& state, QObject* parent)
    : KeyedListModel(parent), state_(state) {}

void ProjectTreeModel::refresh() { showPaths(state_.rows()); }

const ProjectTreeRow* ProjectTreeModel::rowAt(int row) const { return shownRow(state_.rows(), row); }

int ProjectTreeModel::rowOfKey(const QString& key) const {
    return rowWithKey(key, {keyRole, toggleKeyRole, menuKeyRole});
}

QVariant ProjectTreeModel::data(const QModelIndex& index, int role) const {
    const ProjectTreeRow* row = rowAt(index.row());
    if (!row) return {};
    const QString id = qs(row->node.summary.device.id);
    switch (role) {
        case keyRole:
            return row->header ? QStringLiteral("group-") + QString::fromUtf8(row->title.c_str())
                               : QStringLiteral("tree-node-") + id;
        case toggleKeyRole:
            return row->expandable ? QStringLiteral("tree-toggle-") + id : QString();
        case menuKeyRole:
            return row->unassignable ? QStringLiteral("tree-menu-") + id : QString();
        case pathRole:
            return qs(row->path);
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row->header ? row->headerText : qs(row->node.summary.device.displayName);
        case Qt::ToolTipRole:
            return row->header ? QVariant() : QVariant(qs(row->node.summary.device.displayName));
        default:
            return {};
    }
}

ProjectTreeList::ProjectTreeList(ProjectTreeModel& model, QWidget* parent)
    : QListView(parent), model_(model) {
    setObjectName(QStringLiteral("project-tree"));
    setModel(&model_);
    setItemDelegate(new TreeDelegate(this));
    setUniformItemSizes(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    styleRowList(this);
    const auto grow = [this]() { updateGeometry(); };
    connect(&model_, &QAbstractItemModel::rowsInserted, this, grow);
    connect(&model_, &QAbstractItemModel::rowsRemoved, this, grow);
    connect(&model_, &QAbstractItemModel::modelReset, this, grow);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ProjectTreeList::sizeHint() const { return {320, model_.rowCount() * rowHeight}; }

QRect ProjectTreeList::rectOf(const QString& key) const {
    const int row = model_.rowOfKey(key);
    if (row < 0) return {};
    const QRect rect = visualRect(model_.index(row));
    const ProjectTreeRow* shown = model_.rowAt(row);
    if (!shown) return {};
    if (key.startsWith(QStringLiteral("tree-toggle-"))) return pageToggleRect(rect, shown->level);
    if (key.startsWith(QStringLiteral("tree-menu-"))) return menuRect(rect);
    return rect;
}

void ProjectTreeList::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const ProjectTreeRow* row = model_.rowAt(index.row());
    if (!row || row->header) return;
    const QRect rect = visualRect(index);
    if (row->expandable && pageToggleRect(rect, row->level).contains(at)) {
        Q_EMIT toggleRequested(row->path);
        return;
    }
    if (row->unassignable && menuRect(rect).contains(at)) {
        Q_EMIT menuRequested(row->path, viewport()->mapToGlobal(menuRect(rect).bottomLeft()));
        return;
    }
    if (model_.openable()) Q_EMIT opened(row->node.summary.device.id);
}

bool ProjectTreeList::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const QPoint at = static_cast<QHelpEvent*>(event)->pos();
        const QModelIndex index = indexAt(at);
        const ProjectTreeRow* row = model_.rowAt(index.row());
        if (row && row->expandable && pageToggleRect(visualRect(index), row->level).contains(at)) {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                               row->expanded ? QStringLiteral("Свернуть") : QStringLiteral("Раскрыть состав"),
                               this);
            return true;
        }
    }
    return QListView::viewportEvent(event);
}

// --- add-device sheet ---

void CandidatesModel::setCandidates(std::vector<DeviceSummary> candidates) {
    beginResetModel();
    candidates_ = std::move(candidates);
    endResetModel();
}

int CandidatesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(candidates_.size());
}

const DeviceSummary* CandidatesModel::at(int row) const {
    if (row < 0 || row >= int(candidates_.size())) return nullptr;
    return &candidates_[std::size_t(row)];
}

int CandidatesModel::rowOfKey(const QString& key) const {
    for (int row = 0; row < rowCount(); ++row) {
        if (data(index(row), keyRole).toString() == key) return row;
    }
    return -1;
}

QVariant CandidatesModel::data(const QModelIndex& index, int role) const {
    const DeviceSummary* device = at(index.row());
    if (!device) return {};
    switch (role) {
        case keyRole:
            return QStringLiteral("add-device-") + qs(device->device.id);
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return qs(device->device.displayName);
        default:
            return {};
    }
}

AddDeviceContent::AddDeviceContent(Register& reg, Project project, PageStack* pages)
    : reg_(&reg), project_(std::move(project)), pages_(pages) {
    setObjectName(QStringLiteral("add-device-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("add-device-search"));
    field_->setPlaceholderText(QStringLiteral("ПЧ или узел: код или наименование"));
    field_->addAction(lineIcon(LineIcon::search, &Theme::onSurfaceVariant), QLineEdit::LeadingPosition);
    layout->addWidget(field_);
    setFocusProxy(field_);

    area_ = new QStackedWidget;
    area_->setFixedHeight(240);
    none_ = new QLabel(QStringLiteral("Ничего не найдено"));
    none_->setObjectName(QStringLiteral("add-device-none"));
    none_->setAlignment(Qt::AlignCenter);
    none_->setProperty("role", QStringLiteral("hint"));
    area_->addWidget(none_);
    model_ = new CandidatesModel(this);
    list_ = new QListView;
    list_->setObjectName(QStringLiteral("add-device-list"));
    list_->setModel(model_);
    list_->setItemDelegate(new CandidateDelegate(list_));
    list_->setUniformItemSizes(true);
    styleRowList(list_);
    area_->addWidget(list_);
    layout->addWidget(area_);

    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("add-device-error"));
    error_->setProperty("role", QStringLiteral("error"));
    error_->setWordWrap(true);
    error_->setTextFormat(Qt::PlainText);
    error_->hide();
    layout->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    create_ =
        plusButton(QStringLiteral("Нет в списке — завести карточку"), QStringLiteral("add-device-create"));
    buttons->addWidget(create_);
    buttons->addStretch(1);
    close_ = new QPushButton(QStringLiteral("Закрыть"));
    close_->setObjectName(QStringLiteral("add-device-close"));
    close_->setProperty("text-button", true);
    buttons->addWidget(close_);
    layout->addLayout(buttons);

    connect(field_, &QLineEdit::textChanged, this, &AddDeviceContent::search);
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (busy_) return;
        if (const DeviceSummary* device = model_->at(index.row())) assign(*device);
    });
    connect(create_, &QPushButton::clicked, this, &AddDeviceContent::createNew);
    connect(close_, &QPushButton::clicked, this, [this]() {
        if (!busy_ && sheet_) sheet_->finish(false);
    });
    search(QString());
}

QRect AddDeviceContent::rectOf(const QString& key) const {
    const int row = model_->rowOfKey(key);
    return row < 0 ? QRect() : list_->visualRect(model_->index(row));
}

void AddDeviceContent::search(const QString& text) {
    Register* reg = reg_;
    const std::string projectId = project_.id;
    const std::string query = text.toStdString();
    searched_ = false;
    runLatest(
        this, *reg_, request_,
        [reg, projectId, query]() { return reg->projects().candidates(projectId, query); },
        [this, query](std::vector<DeviceSummary> found) {
            shownQuery_ = query;
            searched_ = true;
            area_->setCurrentWidget(found.empty() ? static_cast<QWidget*>(none_) : list_);
            model_->setCandidates(std::move(found));
        });
}

void AddDeviceContent::setBusy(bool busy) {
    busy_ = busy;
    list_->setEnabled(!busy);
    create_->setEnabled(!busy);
    close_->setEnabled(!busy);
    if (sheet_) sheet_->setBusy(busy);
}

void AddDeviceContent::assign(const DeviceSummary& device) {
    setBusy(true);
    error_->hide();
    Register* reg = reg_;
    const std::string deviceId = device.device.id;
    const std::string projectId = project_.id;
    runAsync(
        this, *reg_,
        [reg, deviceId, projectId]() { return reg->operations().assignToProject(deviceId, projectId); },
        [this](const ProjectDeviceLink&) {
            setBusy(false);
            if (sheet_) sheet_->finish(true);
        },
        AsyncFailure{[this]() { setBusy(false); },
                     [this](std::exception_ptr failure) {
                         try {
                             std::rethrow_exception(failure);
                         } catch (const OperationRefused& refusal) {
                             error_->setText(qs(refusal.message()));
                             error_->show();
                             return true;
                         } catch (...) {
                             return false;
                         }
                     }});
}

void AddDeviceContent::createNew() {
    if (busy_ || !pages_ || !sheet_) return;
    // The new-device page stands above the sheet, which waits hidden and comes back when the page closes.
    QPointer<AddDeviceContent> guard(this);
    QPointer<BottomSheet> sheet = sheet_;
    sheet->hide();
    Navigator(*reg_, pages_).openNewDevice(qs(shownQuery_), [guard, sheet](std::optional<Device> device) {
        if (!guard || !sheet) return;
        sheet->show();
        sheet->raise();
        guard->field_->setFocus(Qt::OtherFocusReason);
        if (!device) return;
        DeviceSummary summary;
        summary.device = *device;
        guard->assign(summary);
    });
}

// --- page ---

ProjectScreen::ProjectScreen(Register& reg, const std::string& projectId, SyncStatus* sync, PageStack* pages,
                             QWidget* parent)
    : Page(parent), reg_(&reg), projectId_(projectId), sync_(sync), pages_(pages) {
    setObjectName(QStringLiteral("project-page"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bar = new PageBar(QStringLiteral("Проект"), this);
    title_ = bar->findChild<QLabel*>(QStringLiteral("page-title"));
    menuButton_ = new QToolButton;
    menuButton_->setObjectName(QStringLiteral("project-menu"));
    menuButton_->setIcon(lineIcon(LineIcon::moreVertical, &Theme::onSurface));
    menuButton_->setIconSize(QSize(22, 22));
    menuButton_->setAutoRaise(true);
    menuButton_->setMinimumSize(40, 40);
    menuButton_->setToolTip(QStringLiteral("Действия"));
    menuButton_->hide();
    bar->layout()->addWidget(menuButton_);
    connect(menuButton_, &QToolButton::clicked, this, &ProjectScreen::showMenu);
    outer->addWidget(bar);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("project-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("project-body"));
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 8, 0, 88);
    contentLayout->setSpacing(0);
    head_ = new QWidget;
    headLayout_ = new QVBoxLayout(head_);
    headLayout_->setContentsMargins(0, 0, 0, 0);
    headLayout_->setSpacing(6);
    contentLayout->addWidget(head_);
    model_ = new ProjectTreeModel(state_, this);
    model_->setOpenable(pages_ != nullptr);
    tree_ = new ProjectTreeList(*model_);
    contentLayout->addWidget(tree_);
    contentLayout->addStretch(1);
    scroll->setWidget(content);

    body_ = new StateSwitch(scroll);
    body_->setObjectName(QStringLiteral("project-state"));
    body_->emptyText()->setObjectName(QStringLiteral("project-not-found"));
    outer->addWidget(body_, 1);
    connect(body_, &StateSwitch::retryRequested, this, &ProjectScreen::load);

    add_ = new FloatingActionButton(QStringLiteral("+"), QStringLiteral("Добавить ПЧ или узел"), this);
    add_->setObjectName(QStringLiteral("add-to-project"));
    add_->setLabel(QStringLiteral("Добавить ПЧ или узел"));
    add_->hide();
    connect(add_, &QPushButton::clicked, this, &ProjectScreen::add);

    connect(tree_, &ProjectTreeList::toggleRequested, this, &ProjectScreen::toggle);
    connect(tree_, &ProjectTreeList::menuRequested, this, &ProjectScreen::showRowMenu);
    connect(tree_, &ProjectTreeList::opened, this, &ProjectScreen::openDevice);

    if (sync_) connect(sync_, &SyncStatus::cycleEnded, this, &ProjectScreen::load);
    redraw();
    load();
}

void ProjectScreen::load() {
    Register* reg = reg_;
    const std::string id = projectId_;
    runAsync(
        this, *reg_, [reg, id]() { return readProjectPage(*reg, id); },
        [this](ProjectLoad load) {
            state_.apply(std::move(load));
            rebuildHead();
            redraw();
            Q_EMIT applied();
        },
        AsyncFailure{
            {}, [this](std::exception_ptr error) {
                // A reload keeps what is shown; a first load says what failed and offers a retry.
                if (state_.fail(QStringLiteral("Проект не загружен: ") + FailureReporter::messageOf(error))) {
                    redraw();
                    Q_EMIT applied();
                }
                return false;
            }});
}

void ProjectScreen::redraw() {
    const bool shown = state_.found();
    title_->setText(shown ? qs(state_.project()->name) : QStringLiteral("Проект"));
    menuButton_->setVisible(shown);
    add_->setVisible(shown && !state_.archived());
    if (add_->isVisible()) add_->raise();
    model_->refresh();
    tree_->updateGeometry();
    if (state_.loading()) {
        body_->showLoading();
    } else if (state_.failure() && !shown) {
        body_->showFailure(*state_.failure());
    } else if (!shown) {
        body_->showEmpty(QStringLiteral("Проект не найден."));
    } else {
        body_->showContent();
    }
}

void ProjectScreen::rebuildHead() {
    while (QLayoutItem* item = headLayout_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    if (!state_.found()) return;
    const Project& project = *state_.project();
    const auto padded = [](QWidget* widget, int top = 0) {
        auto* holder = new QWidget;
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(16, top, 16, 0);
        layout->addWidget(widget);
        return holder;
    };
    if (state_.archived()) {
        auto* notice = textLine(QStringLiteral("Проект в архиве: оборудование в него не добавляется."), 3,
                                &Theme::onErrorContainer);
        notice->setObjectName(QStringLiteral("project-archived"));
        auto* box = new TapRow;
        box->setTappable(false);
        box->setFill(&Theme::errorContainer);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(12, 8, 12, 8);
        boxLayout->addWidget(notice);
        headLayout_->addWidget(padded(box, 4));
    }
    auto* name = textLine(qs(project.name), 3, &Theme::onSurface, TypeRole::title);
    name->setObjectName(QStringLiteral("project-name"));
    headLayout_->addWidget(padded(name, 8));
    QString kind = project.parentId ? QStringLiteral("Заказ") : QStringLiteral("Проект");
    if (project.code) kind += QStringLiteral(" · шифр ") + qs(*project.code);
    auto* kindLine = textLine(kind, 2, &Theme::onSurfaceVariant);
    kindLine->setObjectName(QStringLiteral("project-code"));
    headLayout_->addWidget(padded(kindLine));
    if (state_.parent()) {
        auto* link = new TapRow;
        link->setObjectName(QStringLiteral("project-parent-link"));
        link->setCursor(Qt::PointingHandCursor);
        auto* linkLayout = new QHBoxLayout(link);
        linkLayout->setContentsMargins(0, 4, 0, 4);
        linkLayout->addWidget(
            textLine(QStringLiteral("Проект: ") + qs(state_.parent()->name), 2, &Theme::primary));
        const std::string parentId = state_.parent()->id;
        connect(link, &TapRow::tapped, this, [this, parentId]() { openProject(parentId); });
        headLayout_->addWidget(padded(link));
    }
    if (project.description) {
        auto* description = textLine(qs(*project.description), 20);
        description->setObjectName(QStringLiteral("project-description"));
        headLayout_->addWidget(padded(description, 4));
    }
    const auto divider = [this]() {
        auto* holder = new QWidget;
        auto* layout = new QVBoxLayout(holder);
        layout->setContentsMargins(0, 10, 0, 6);
        layout->addWidget(new Divider);
        headLayout_->addWidget(holder);
    };
    if (!state_.isOrder()) {
        divider();
        auto* heading = new QWidget;
        auto* headingLayout = new QHBoxLayout(heading);
        headingLayout->setContentsMargins(16, 0, 8, 0);
        auto* title = textLine(QStringLiteral("Заказы"), 1, &Theme::onSurface, TypeRole::rowTitle);
        headingLayout->addWidget(title, 1);
        if (!state_.archived()) {
            auto* create = plusButton(QStringLiteral("Новый заказ"), QStringLiteral("new-order"));
            connect(create, &QPushButton::clicked, this, &ProjectScreen::newOrder);
            headingLayout->addWidget(create);
        }
        headLayout_->addWidget(heading);
        if (state_.orders().empty()) {
            auto* empty =
                textLine(QStringLiteral("Заказов пока нет. Оборудование можно назначить прямо проекту "
                                        "(например, запасной ПЧ) или завести заказ."),
                         4, &Theme::onSurfaceVariant);
            empty->setObjectName(QStringLiteral("orders-empty"));
            headLayout_->addWidget(padded(empty));
        }
        for (const Project& order : state_.orders()) {
            auto* row = new TapRow;
            row->setObjectName(QStringLiteral("order-") + qs(order.id));
            row->setCursor(Qt::PointingHandCursor);
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(16, 8, 12, 8);
            rowLayout->setSpacing(16);
            rowLayout->addWidget(new RoleIcon(LineIcon::order, &Theme::onSurfaceVariant));
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            texts->addWidget(textLine(qs(order.name), 1));
            if (order.code) {
                auto* code = textLine(QStringLiteral("шифр ") + qs(*order.code), 1, &Theme::onSurfaceVariant,
                                      TypeRole::small);
                texts->addWidget(code);
            }
            rowLayout->addLayout(texts, 1);
            rowLayout->addWidget(new RoleIcon(LineIcon::chevronRight, &Theme::onSurfaceVariant));
            const std::string orderId = order.id;
            connect(row, &TapRow::tapped, this, [this, orderId]() { openProject(orderId); });
            headLayout_->addWidget(row);
        }
    }
    divider();
    auto* equipment = textLine(
        state_.isOrder() ? QStringLiteral("Оборудование заказа") : QStringLiteral("Оборудование проекта"), 1,
        &Theme::onSurface, TypeRole::rowTitle);
    equipment->setObjectName(QStringLiteral("project-equipment"));
    headLayout_->addWidget(padded(equipment));
    auto* explanation = textLine(
        QStringLiteral("Показаны ПЧ и узлы, назначенные проекту, и то, что стоит внутри них сейчас. "
                       "Нажмите на название, чтобы открыть карточку, на стрелку — чтобы раскрыть состав."),
        4, &Theme::onSurfaceVariant, TypeRole::small);
    headLayout_->addWidget(padded(explanation));
    if (state_.roots().empty()) {
        auto* empty =
            textLine(QStringLiteral("В проекте пока нет оборудования. Нажмите «Добавить ПЧ или узел» и "
                                    "найдите карточку по коду или названию."),
                     4, &Theme::onSurfaceVariant);
        empty->setObjectName(QStringLiteral("project-empty"));
        headLayout_->addWidget(padded(empty, 8));
    }
}

void ProjectScreen::toggle(const std::string& path) {
    const std::optional<ProjectChildrenLoad> load = state_.toggle(path);
    if (!load) {
        redraw();
        return;
    }
    Register* reg = reg_;
    const std::string deviceId = load->deviceId;
    runAsync(
        this, *reg_, [reg, deviceId]() { return reg->projects().children(deviceId); },
        [this, load = *load](std::vector<ProjectTreeNode> children) {
            state_.applyChildren(load, std::move(children));
            redraw();
            Q_EMIT applied();
        });
}

void ProjectScreen::showMenu() {
    if (!state_.found()) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("project-menu-items"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* edit = menu->addAction(QStringLiteral("Править"));
    edit->setData(QStringLiteral("edit"));
    connect(edit, &QAction::triggered, this, &ProjectScreen::edit);
    if (!state_.isOrder() && !state_.archived()) {
        QAction* order = menu->addAction(QStringLiteral("Новый заказ в проекте"));
        order->setData(QStringLiteral("order"));
        connect(order, &QAction::triggered, this, &ProjectScreen::newOrder);
    }
    openMenu_ = menu;
    menu->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
}

void ProjectScreen::showRowMenu(const std::string& path, const QPoint& at) {
    const ProjectTreeRow* row = state_.rowAt(path);
    if (!row || !row->unassignable) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("tree-menu-items"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* unassign = menu->addAction(QStringLiteral("Снять с проекта"));
    unassign->setData(QStringLiteral("unassign"));
    const ProjectTreeNode node = row->node;
    connect(unassign, &QAction::triggered, this, [this, node]() { this->unassign(node); });
    openMenu_ = menu;
    menu->popup(at);
}

void ProjectScreen::openDevice(const std::string& deviceId) {
    if (!pages_) return;
    QPointer<ProjectScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openCard(deviceId, [guard] {
        if (guard) guard->load();
    });
}

void ProjectScreen::openProject(const std::string& projectId) {
    if (!pages_) return;
    QPointer<ProjectScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openProject(projectId, [guard] {
        if (guard) guard->load();
    });
}

void ProjectScreen::edit() {
    if (!state_.found()) return;
    QPointer<ProjectScreen> guard(this);
    showEditProjectDialog(this, *reg_, *state_.project(), [guard](const std::optional<Project>& saved) {
        if (guard && saved) guard->load();
    });
}

void ProjectScreen::newOrder() {
    if (!state_.found()) return;
    QPointer<ProjectScreen> guard(this);
    showNewProjectDialog(this, *reg_, QString(), *state_.project(),
                         [guard](const std::optional<Project>& saved) {
                             if (guard && saved) guard->openProject(saved->id);
                         });
}

void ProjectScreen::add() {
    if (!state_.found() || state_.archived()) return;
    auto* content = new AddDeviceContent(*reg_, *state_.project(), pages_);
    auto* sheet = new BottomSheet(
        this, QStringLiteral("Добавить в «") + qs(state_.project()->name) + QStringLiteral("»"), content);
    content->attach(sheet);
    QPointer<ProjectScreen> guard(this);
    sheet->open([guard](const QVariant& result) {
        if (guard && result.isValid() && result.toBool()) guard->load();
    });
    content->setFocus(Qt::OtherFocusReason);
}

void ProjectScreen::unassign(const ProjectTreeNode& node) {
    const std::optional<ProjectDeviceLink> link = state_.linkOf(node.summary.device.id);
    if (!link || !state_.found() || unassigning_) return;
    const QString text =
        QStringLiteral("«") + qs(node.summary.device.displayName) +
        QStringLiteral("» перестанет числиться в проекте «") + qs(state_.project()->name) +
        QStringLiteral("». Карточка, состав и история остаются; связь закрывается сегодняшней датой.");
    QPointer<ProjectScreen> guard(this);
    const std::string linkId = link->id;
    unassigning_ = true;
    ConfirmDialog* dialog = ConfirmDialog::ask(
        this, QStringLiteral("Снять с проекта"), text, QStringLiteral("Снять"), QStringLiteral("Отмена"),
        [guard, linkId](bool accepted) {
            if (!guard) return;
            if (!accepted) {
                guard->unassigning_ = false;
                return;
            }
            Register* reg = guard->reg_;
            ProjectScreen* page = guard;
            runAsync(
                page, *reg, [reg, linkId]() { return reg->operations().unassignFromProject(linkId); },
                [page](const ProjectDeviceLink&) {
                    page->unassigning_ = false;
                    page->load();
                },
                AsyncFailure{[page]() { page->unassigning_ = false; },
                             [page](std::exception_ptr failure) {
                                 try {
                                     std::rethrow_exception(failure);
                                 } catch (const OperationRefused& refusal) {
                                     SnackBar::show(page, qs(refusal.message()));
                                     return true;
                                 } catch (...) {
                                     return false;
                                 }
                             }});
        });
    dialog->acceptButton()->setObjectName(QStringLiteral("unassign-confirm"));
}

}  // namespace norvane
