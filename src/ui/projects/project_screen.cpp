/*
 * Runs the page of one project: load reads the data in the background, state_ takes it in, and the
 * widgets are drawn from state_. After a successful load rebuildHead makes the lines above the
 * tree anew, then redraw sets the title, the buttons, the tree and which view the body shows.
 * Opening a tree node takes a shorter path, which fetches its children and redraws without
 * touching the head. Edits, added or removed devices, visits to other pages and ended sync cycles
 * lead back to load instead of patching the widgets. Callbacks handed to dialogs, sheets and other
 * pages hold a QPointer, as the page may be gone when they run.
 */
#include "ui/projects/project_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <optional>
#include <utility>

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
#include "ui/projects/add_device_sheet.h"
#include "ui/projects/project_dialog.h"
#include "ui/projects/project_tree.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/navigator.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// An icon drawn in a colour role of the shown theme each time it paints.
class RoleIcon : public QWidget {
  public:
    RoleIcon(LineIcon kind, ThemeColour colour, int size = 20) : kind_(kind), colour_(colour), size_(size) {
        setFixedSize(size, size);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // colour_ is a pointer to a member of Theme, so a repaint after a theme change picks up
        // the new colour without the icon being rebuilt.
        painter.drawPixmap(0, 0, linePixmap(kind_, ThemeController::current().*colour_, size_));
    }

  private:
    LineIcon kind_;
    ThemeColour colour_;
    int size_;
};

// Without a role the label keeps the type it was built with; lines is passed to the label as its
// limit.
ClampLabel* textLine(const QString& text, int lines, ThemeColour colour = &Theme::onSurface,
                     std::optional<TypeRole> role = std::nullopt) {
    auto* label = new ClampLabel(text, lines);
    label->setColour(colour);
    if (role) label->setTypeRole(*role);
    return label;
}

// A line of the head with the page's side margins.
QWidget* paddedLine(QWidget* widget, int top = 0) {
    // The layout makes the widget a child of the holder, so deleting the holder, as rebuildHead
    // does, also deletes what it wraps.
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(16, top, 16, 0);
    layout->addWidget(widget);
    return holder;
}

// The rule between two parts of the head.
QWidget* headDivider() {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 10, 0, 6);
    layout->addWidget(new Divider);
    return holder;
}

}  // namespace

// buildBar and buildBody come first because they create the title, the menu button, the switch and
// the tree that the connections and redraw use without null checks. sync and pages may be null:
// the page then does not reload after sync cycles or does not open other pages.
ProjectScreen::ProjectScreen(Register& reg, const std::string& projectId, SyncStatus* sync, PageStack* pages,
                             QWidget* parent)
    : Page(parent), reg_(&reg), projectId_(projectId), sync_(sync), pages_(pages) {
    setObjectName(QStringLiteral("project-page"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(buildBar());
    outer->addWidget(buildBody(), 1);
    connect(body_, &StateSwitch::retryRequested, this, &ProjectScreen::load);

    // The button is a direct child of the page and stands in no layout, so it lies over the
    // scrolled content.
    add_ = new FloatingActionButton(QStringLiteral("+"), QStringLiteral("Добавить ПЧ или узел"), this);
    add_->setObjectName(QStringLiteral("add-to-project"));
    add_->setLabel(QStringLiteral("Добавить ПЧ или узел"));
    add_->hide();
    connect(add_, &QPushButton::clicked, this, &ProjectScreen::add);

    connect(tree_, &ProjectTreeList::toggleRequested, this, &ProjectScreen::toggle);
    connect(tree_, &ProjectTreeList::menuRequested, this, &ProjectScreen::showRowMenu);
    connect(tree_, &ProjectTreeList::opened, this, &ProjectScreen::openDevice);

    if (sync_) connect(sync_, &SyncStatus::cycleEnded, this, &ProjectScreen::load);
    // Draws the state as it is before any data, so the page has a defined look until the answer to
    // load arrives.
    redraw();
    load();
}

// The page bar: the project's name as its title, and the menu of the project's actions.
PageBar* ProjectScreen::buildBar() {
    auto* bar = new PageBar(QStringLiteral("Проект"), this);
    // The bar offers no setter for its title, so the label is looked up by object name; redraw
    // writes through this pointer later.
    title_ = bar->findChild<QLabel*>(QStringLiteral("page-title"));
    menuButton_ = new QToolButton;
    menuButton_->setObjectName(QStringLiteral("project-menu"));
    menuButton_->setIcon(lineIcon(LineIcon::moreVertical, &Theme::onSurface));
    menuButton_->setIconSize(QSize(22, 22));
    menuButton_->setAutoRaise(true);
    menuButton_->setMinimumSize(40, 40);
    menuButton_->setToolTip(QStringLiteral("Действия"));
    // Hidden until redraw finds a loaded project, since the menu's actions need one.
    menuButton_->hide();
    bar->layout()->addWidget(menuButton_);
    connect(menuButton_, &QToolButton::clicked, this, &ProjectScreen::showMenu);
    return bar;
}

// The head and the tree in one scrolled column, inside the switch that shows instead the wait, the failure
// or "not found".
StateSwitch* ProjectScreen::buildBody() {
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
    // Without a page stack openDevice does nothing, so the rows are marked as not openable.
    model_->setOpenable(pages_ != nullptr);
    tree_ = new ProjectTreeList(*model_);
    contentLayout->addWidget(tree_);
    // Takes up the spare height, so a short tree stays directly under the head.
    contentLayout->addStretch(1);
    scroll->setWidget(content);

    body_ = new StateSwitch(scroll);
    body_->setObjectName(QStringLiteral("project-state"));
    body_->emptyText()->setObjectName(QStringLiteral("project-not-found"));
    return body_;
}

// Serves the first read, a retry and later refreshes alike. The work captures a copy of the id and
// does not touch the page.
void ProjectScreen::load() {
    Register* reg = reg_;
    const std::string id = projectId_;
    runAsync(
        this, *reg_, [reg, id]() { return readProjectPage(*reg, id); },
        [this](ProjectLoad load) {
            // The state has to be updated before the head and the rest are drawn from it. applied
            // is emitted last, so a listener sees the finished page.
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
                // False in both cases: the handler does not claim the failure as dealt with,
                // unlike the one in unassign, which returns true for a refusal it has shown.
                return false;
            }});
}

// Can be called after any change of state_, as it sets the visible parts from the state and keeps
// nothing of its own. It does not rebuild the head, so a load calls rebuildHead before it.
void ProjectScreen::redraw() {
    const bool shown = state_.found();
    title_->setText(shown ? qs(state_.project()->name) : QStringLiteral("Проект"));
    menuButton_->setVisible(shown);
    // The same condition guards add(): an archived project takes no equipment.
    add_->setVisible(shown && !state_.archived());
    if (add_->isVisible()) add_->raise();
    model_->refresh();
    // The number of rows may have changed, so the surrounding layout is told to ask the tree for
    // its size again.
    tree_->updateGeometry();
    // The order of the tests matters. Loading comes first, a failure counts only when no project
    // is shown, and "not found" is reached once both are ruled out. A failed refresh of a shown
    // project therefore keeps its content.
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
        // deleteLater puts the destruction off to the event loop, so a head widget whose signal is
        // still being handled is not destroyed under it. The layout item is a separate object that
        // takeAt hands over, hence its own delete.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    // Without a project the head stays empty, and the lines below may read state_.project()
    // unchecked.
    if (!state_.found()) return;
    if (state_.archived()) {
        auto* notice = textLine(QStringLiteral("Проект в архиве: оборудование в него не добавляется."), 3,
                                &Theme::onErrorContainer);
        notice->setObjectName(QStringLiteral("project-archived"));
        // A TapRow serves here as a filled box, with its tapping switched off.
        auto* box = new TapRow;
        box->setTappable(false);
        box->setFill(&Theme::errorContainer);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(12, 8, 12, 8);
        boxLayout->addWidget(notice);
        headLayout_->addWidget(paddedLine(box, 4));
    }
    addTitleLines();
    // An order shows no orders section, in line with the menu, which offers a new order for a
    // top-level project only.
    if (!state_.isOrder()) addOrders();
    headLayout_->addWidget(headDivider());
    addEquipmentHeading();
}

// The name, the kind with its code, the link to the parent of an order and the description.
void ProjectScreen::addTitleLines() {
    const Project& project = *state_.project();
    auto* name = textLine(qs(project.name), 3, &Theme::onSurface, TypeRole::title);
    name->setObjectName(QStringLiteral("project-name"));
    headLayout_->addWidget(paddedLine(name, 8));
    // An order with the code A-5 reads "Заказ · шифр A-5"; without a code the line is just
    // "Заказ".
    QString kind = project.parentId ? QStringLiteral("Заказ") : QStringLiteral("Проект");
    if (project.code) kind += QStringLiteral(" · шифр ") + qs(*project.code);
    auto* kindLine = textLine(kind, 2, &Theme::onSurfaceVariant);
    kindLine->setObjectName(QStringLiteral("project-code"));
    headLayout_->addWidget(paddedLine(kindLine));
    if (state_.parent()) {
        auto* link = new TapRow;
        link->setObjectName(QStringLiteral("project-parent-link"));
        link->setCursor(Qt::PointingHandCursor);
        auto* linkLayout = new QHBoxLayout(link);
        linkLayout->setContentsMargins(0, 4, 0, 4);
        linkLayout->addWidget(
            textLine(QStringLiteral("Проект: ") + qs(state_.parent()->name), 2, &Theme::primary));
        // The id is copied for the handler, because a later load may replace the parent in state_
        // before the link is tapped.
        const std::string parentId = state_.parent()->id;
        connect(link, &TapRow::tapped, this, [this, parentId]() { openProject(parentId); });
        headLayout_->addWidget(paddedLine(link));
    }
    if (project.description) {
        auto* description = textLine(qs(*project.description), 20);
        description->setObjectName(QStringLiteral("project-description"));
        headLayout_->addWidget(paddedLine(description, 4));
    }
}

// The orders of a top-level project under their heading with "Новый заказ", or the line saying there are
// none.
void ProjectScreen::addOrders() {
    headLayout_->addWidget(headDivider());
    auto* heading = new QWidget;
    auto* headingLayout = new QHBoxLayout(heading);
    headingLayout->setContentsMargins(16, 0, 8, 0);
    auto* title = textLine(QStringLiteral("Заказы"), 1, &Theme::onSurface, TypeRole::rowTitle);
    headingLayout->addWidget(title, 1);
    // An archived project keeps its list of orders but loses the button for a new one.
    if (!state_.archived()) {
        auto* create = plusTextButton(QStringLiteral("Новый заказ"), QStringLiteral("new-order"));
        connect(create, &QPushButton::clicked, this, &ProjectScreen::newOrder);
        headingLayout->addWidget(create);
    }
    headLayout_->addWidget(heading);
    if (state_.orders().empty()) {
        auto* empty = textLine(QStringLiteral("Заказов пока нет. Оборудование можно назначить прямо проекту "
                                              "(например, запасной ПЧ) или завести заказ."),
                               4, &Theme::onSurfaceVariant);
        empty->setObjectName(QStringLiteral("orders-empty"));
        headLayout_->addWidget(paddedLine(empty));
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
        // Copied for the same reason as the parent's id: order refers into state_, while the row
        // can be tapped much later.
        const std::string orderId = order.id;
        connect(row, &TapRow::tapped, this, [this, orderId]() { openProject(orderId); });
        headLayout_->addWidget(row);
    }
}

// The heading over the tree with what it shows, and the line saying it is empty.
void ProjectScreen::addEquipmentHeading() {
    auto* equipment = textLine(
        state_.isOrder() ? QStringLiteral("Оборудование заказа") : QStringLiteral("Оборудование проекта"), 1,
        &Theme::onSurface, TypeRole::rowTitle);
    equipment->setObjectName(QStringLiteral("project-equipment"));
    headLayout_->addWidget(paddedLine(equipment));
    auto* explanation = textLine(
        QStringLiteral("Показаны ПЧ и узлы, назначенные проекту, и то, что стоит внутри них сейчас. "
                       "Нажмите на название, чтобы открыть карточку, на стрелку — чтобы раскрыть состав."),
        4, &Theme::onSurfaceVariant, TypeRole::small);
    headLayout_->addWidget(paddedLine(explanation));
    // Tests the roots of the tree, so equipment that belongs to an order of this project counts
    // only if the state lists it among them.
    if (state_.roots().empty()) {
        auto* empty =
            textLine(QStringLiteral("В проекте пока нет оборудования. Нажмите «Добавить ПЧ или узел» и "
                                    "найдите карточку по коду или названию."),
                     4, &Theme::onSurfaceVariant);
        empty->setObjectName(QStringLiteral("project-empty"));
        headLayout_->addWidget(paddedLine(empty, 8));
    }
}

// state_.toggle changes the state and says whether children must be read first. With nothing to
// read a redraw is enough; otherwise the node's children are fetched by device id and the tree is
// redrawn when they arrive.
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

// The menu is built for each opening, so its items match the current state: a new order is offered
// only for a top-level project that is not archived.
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
    // popup returns at once, so the menu has to live on the heap; WA_DeleteOnClose destroys it
    // when it closes.
    menu->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
}

// Looks the row up by path at the time of the request, and shows no menu if the row is gone or
// cannot be unassigned.
void ProjectScreen::showRowMenu(const std::string& path, const QPoint& at) {
    const ProjectTreeRow* row = state_.rowAt(path);
    if (!row || !row->unassignable) return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("tree-menu-items"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* unassign = menu->addAction(QStringLiteral("Снять с проекта"));
    unassign->setData(QStringLiteral("unassign"));
    // A copy, because a reload while the menu is open can replace the row that the pointer refers
    // to.
    const ProjectTreeNode node = row->node;
    connect(unassign, &QAction::triggered, this, [this, node]() { this->unassign(node); });
    openMenu_ = menu;
    menu->popup(at);
}

// The page reloads when the navigator calls back, since the card may have changed what the tree
// shows. The guard covers a page destroyed in the meantime.
void ProjectScreen::openDevice(const std::string& deviceId) {
    if (!pages_) return;
    QPointer<ProjectScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openCard(deviceId, [guard] {
        if (guard) guard->load();
    });
}

// Used for the parent link, for the order rows and for an order that has just been created; coming
// back reloads this page.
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
        // A cancelled dialog passes no project, so nothing is read again.
        if (guard && saved) guard->load();
    });
}

// Hands the shown project over as the parent, which makes the dialog create an order. Once saved,
// the new order is opened at once, and this page reloads through the callback of openProject.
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
    // The content has to know its sheet before it is used: it finishes the sheet itself after an
    // assignment or on "Закрыть".
    content->attach(sheet);
    QPointer<ProjectScreen> guard(this);
    sheet->open([guard](const QVariant& result) {
        // Only a result of true, sent after an assignment, leads to a reload. The false of the
        // close button and an invalid result do not.
        if (guard && result.isValid() && result.toBool()) guard->load();
    });
    // The content passes the focus on to its search field, which it has set as focus proxy.
    content->setFocus(Qt::OtherFocusReason);
}

// Needs the link between the device and the project, because the link's id is what gets closed. A
// device without one is ignored, and so is a request while another is being confirmed or carried
// out.
void ProjectScreen::unassign(const ProjectTreeNode& node) {
    const std::optional<ProjectDeviceLink> link = state_.linkOf(node.summary.device.id);
    if (!link || !state_.found() || unassigning_) return;
    const QString text =
        QStringLiteral("«") + qs(node.summary.device.displayName) +
        QStringLiteral("» перестанет числиться в проекте «") + qs(state_.project()->name) +
        QStringLiteral("». Карточка, состав и история остаются; связь закрывается сегодняшней датой.");
    QPointer<ProjectScreen> guard(this);
    const std::string linkId = link->id;
    // Set before the question is asked, so it covers both the open dialog and the running work. It
    // is cleared when the user declines, when the work succeeds and when it fails; a path that
    // missed this would block further unassignments on this page.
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
                    // The flag is cleared before the reload, so a failed read does not keep it
                    // set.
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
