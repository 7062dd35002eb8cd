/*
 * Runs the device search of the home page. Typed text, filter chips, page size and paging change
 * one search state, which returns a request; the request is read off the page, its answer is
 * applied to the same state, and the page is drawn again from that state. The page can be built
 * before a register exists, and the register must be attached before a search, a count or a picker
 * sheet starts. Pages opened from here report back through callbacks that survive the screen's end
 * and, as a rule, run the held search again.
 */
#include "ui/search/search_screen.h"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "domain/keys.h"
#include "domain/vocabulary.h"
#include "sync/sync_status.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/spinner.h"
#include "ui/kit/state_switch.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/text.h"
#include "ui/search/home_bar.h"
#include "ui/search/node_tree_view.h"
#include "ui/search/search_results.h"
#include "ui/shell/async.h"
#include "ui/shell/brand.h"
#include "ui/shell/icons.h"
#include "ui/shell/labels.h"
#include "ui/shell/navigator.h"
#include "ui/shell/startup.h"
#include "ui/shell/theme.h"
#include "ui/shell/update_banner.h"
#include "update/update_controller.h"

namespace norvane {
namespace {

// Widest text of a filter chip in pixels; a picked type name or node title can be much longer and
// would push the chips after it out of view.
constexpr int chipTextWidth = 220;

// The answer of the type sheet.
struct TypePick {
    // The sheet makes two forms only: a name with noType false, or no name with noType true.
    std::optional<std::string> typeName;
    bool noType = false;
};

// The menu order of the status and event chips; the first item clears the condition.
const std::vector<std::string> statusCodes = {"under_repair", "faulty", "limited", "serviceable", "unknown"};
// The order is also the index of the choice. The clearing item takes menu place 0, so menu item 1
// is "fault" at index 0 and item 7 is "remove" at index 6. Menu and handler both read this list,
// so a reordering changes them together.
const std::vector<std::string> eventCodes = {"fault",         "repair",  "test",  "note",
                                             "status_change", "install", "remove"};
// Here and in periods the clearing value is itself the first element, so a menu index is used as
// it is, without the shift that statusCodes and eventCodes need.
const std::vector<PlacementFilter> placements = {PlacementFilter::any, PlacementFilter::free,
                                                 PlacementFilter::installed, PlacementFilter::assembly};
const std::vector<EventPeriod> periods = {EventPeriod::any, EventPeriod::week, EventPeriod::month,
                                          EventPeriod::quarter, EventPeriod::year};

// What the type sheet lists and what was picked on it: the loaded types, why they failed to load, the type
// the filter holds.
struct TypeSheetState {
    // Empty until the background read answers, which may be after the sheet is already shown.
    std::vector<TypeChoice> choices;
    std::optional<QString> failure;
    std::optional<std::string> current;
    // Stays empty when the sheet is closed without a tap on a row; the filter is then left as it
    // was.
    std::optional<TypePick> picked;
};

// The type sheet's list for the typed text: "Без типа", each type whose name holds the text with its count,
// and a line when the types failed to load or none matches. A tap on a row picks it and closes the sheet.
QWidget* typeList(const std::shared_ptr<TypeSheetState>& state, const QString& typedText,
                  BottomSheet* sheet) {
    const Theme& shown = ThemeController::current();
    // Made without a parent: the caller puts it into the scroll area, which takes ownership.
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // Refers to the locals of this function and so is called only before the return. The tap
    // handler inside it lives on with the row and therefore copies what it needs.
    auto addRow = [&](const QString& key, const QString& text, std::optional<std::int64_t> count,
                      bool highlighted, TypePick pick) {
        auto* row = new TapRow;
        row->setObjectName(key);
        row->setHighlighted(highlighted);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 10, 12, 10);
        auto* label = new QLabel(text);
        label->setObjectName(QStringLiteral("type-name"));
        rowLayout->addWidget(label, 1);
        if (count) {
            auto* number = new QLabel(QString::number(*count));
            number->setStyleSheet(QStringLiteral("color: %1;").arg(shown.onSurfaceVariant.name()));
            rowLayout->addWidget(number);
        }
        // The pick is stored before finish, because the sheet's callback reads state->picked. The
        // copied shared pointer keeps the state alive for as long as a row can be tapped.
        QObject::connect(row, &TapRow::tapped, sheet, [sheet, state, pick]() {
            state->picked = pick;
            sheet->finish(true);
        });
        rows->addWidget(row);
    };
    // Stands first and is not tested against the typed text, so it can be picked before the types
    // have loaded and after they failed to load.
    addRow(QStringLiteral("type-none"), QStringLiteral("Без типа"), std::nullopt, false,
           TypePick{std::nullopt, true});
    // The typed text and the type names go through the same nameKey before one is looked for
    // inside the other. An empty key leaves no type out.
    const std::string typed = nameKey(typedText.toStdString());
    int matching = 0;
    for (const TypeChoice& choice : state->choices) {
        if (!typed.empty() && nameKey(choice.name).find(typed) == std::string::npos) continue;
        ++matching;
        // An empty current compares unequal to every name, so no row is highlighted while the
        // filter holds no type.
        addRow(QStringLiteral("type-") + qs(choice.name), qs(choice.name), choice.count,
               state->current == choice.name, TypePick{choice.name, false});
    }
    // The failure goes before the no-match line. With neither a failure nor any choices nothing is
    // said, since the read may still be under way and "Такого типа нет" would then be premature.
    if (state->failure) {
        auto* failed = new QLabel(*state->failure);
        failed->setObjectName(QStringLiteral("type-failure"));
        failed->setWordWrap(true);
        failed->setProperty("role", QStringLiteral("error"));
        failed->setContentsMargins(12, 10, 12, 10);
        rows->addWidget(failed);
    } else if (!state->choices.empty() && matching == 0) {
        auto* none = new QLabel(QStringLiteral("Такого типа нет"));
        none->setObjectName(QStringLiteral("type-no-match"));
        none->setProperty("role", QStringLiteral("hint"));
        none->setContentsMargins(12, 10, 12, 10);
        rows->addWidget(none);
    }
    // Takes up the spare height, so that a short list keeps its rows together at the top.
    rows->addStretch();
    return list;
}

// A filter chip that opens a picker: while set it shows the value, selected, with a cross that clears it;
// else the filter's name with its icon.
Chip* pickerChip(QObject* context, const QString& key, const QString& text, bool set, LineIcon icon,
                 std::function<void()> pick, std::function<void()> clear) {
    // The kind is chosen at creation from whether a value is set, so a chip does not turn from one
    // form into the other: rebuildChips makes new chips after a filter change.
    auto* chip = new Chip(set ? Chip::Kind::input : Chip::Kind::action, text);
    chip->setObjectName(key);
    chip->setMaximumTextWidth(chipTextWidth);
    if (set) {
        chip->setSelected(true);
        QObject::connect(chip, &Chip::removeRequested, context, std::move(clear));
    } else {
        chip->setIcon(lineIcon(icon, ThemeController::current().onSurface));
    }
    // Connected in both forms, so a set chip opens its picker again and the value can be replaced
    // without being cleared first.
    QObject::connect(chip, &Chip::clicked, context, std::move(pick));
    return chip;
}

// A filter chip with a menu of its values; picked runs with the index of the chosen item.
Chip* filterMenuChip(QObject* context, const QString& key, const QString& text, const QStringList& items,
                     bool active, std::function<void(int)> picked) {
    auto* chip = new Chip(Chip::Kind::menu, text);
    chip->setObjectName(key);
    chip->setChoices(items);
    chip->setSelected(active);
    chip->setMaximumTextWidth(chipTextWidth);
    // The chip's own text says what is chosen; its chosen index stays empty.
    QObject::connect(chip, &Chip::picked, context, [chip, picked](int index) {
        // Comes before picked, which changes the filter and by that replaces the whole row of
        // chips, this one included. The chip itself lasts until the event loop runs again, because
        // the old row is released with deleteLater.
        chip->setChosen(-1);
        picked(index);
    });
    return chip;
}

// Applies changes to the filter the screen holds.
using FilterChange = std::function<void(const DeviceFilter::Changes&)>;

// The type chip: the type picked, "Без типа", or "Тип"; pick opens the type sheet.
Chip* typeChip(QObject* context, const DeviceFilter& filter, std::function<void()> pick,
               const FilterChange& change) {
    // noType is looked at first and decides the text should a type name be held as well.
    const QString text = filter.noType     ? QStringLiteral("Без типа")
                         : filter.typeName ? qs(*filter.typeName)
                                           : QStringLiteral("Тип");
    return pickerChip(context, QStringLiteral("filter-type"), text, filter.typeName || filter.noType,
                      LineIcon::category, std::move(pick), [change]() {
                          DeviceFilter::Changes changes;
                          changes.typeName = std::nullopt;
                          changes.noType = false;
                          change(changes);
                      });
}

// The location chip: the node picked, "Вне проектов", or "Расположение"; pick opens the tree sheet.
Chip* locationChip(QObject* context, const DeviceFilter& filter, std::function<void()> pick,
                   const FilterChange& change) {
    // A picked node decides the text before the project condition is looked at.
    const QString text = filter.node                                  ? qs(filter.node->title)
                         : filter.project == ProjectFilter::noProject ? QStringLiteral("Вне проектов")
                                                                      : QStringLiteral("Расположение");
    return pickerChip(context, QStringLiteral("filter-location"), text,
                      filter.node || filter.project != ProjectFilter::any, LineIcon::tree, std::move(pick),
                      [change]() {
                          DeviceFilter::Changes changes;
                          changes.node = std::nullopt;
                          changes.project = ProjectFilter::any;
                          change(changes);
                      });
}

// The placement chip. While no placement is chosen it shows the name of the condition and not the
// label of the first item. The menu index is the place in placements: item 2 gives
// PlacementFilter::installed.
Chip* placementChip(QObject* context, const DeviceFilter& filter, const FilterChange& change) {
    QStringList items;
    for (PlacementFilter value : placements) items << QString::fromUtf8(placementFilterLabel(value));
    return filterMenuChip(context, QStringLiteral("filter-placement"),
                          filter.placement == PlacementFilter::any
                              ? QStringLiteral("Положение")
                              : QString::fromUtf8(placementFilterLabel(filter.placement)),
                          items, filter.placement != PlacementFilter::any, [change](int index) {
                              DeviceFilter::Changes changes;
                              // at() throws on an index outside the list instead of reading past
                              // it; the other menu chips look up their choice in the same way.
                              changes.placement = placements.at(std::size_t(index));
                              change(changes);
                          });
}

// The status chip. "Любое состояние" stands before the codes, so a code lies one place below its
// menu index: item 2 is statusCodes[1], "faulty", and item 0 gives an empty status.
Chip* statusChip(QObject* context, const DeviceFilter& filter, const FilterChange& change) {
    QStringList items{QStringLiteral("Любое состояние")};
    for (const std::string& code : statusCodes) items << qs(technicalStatusLabel(code));
    return filterMenuChip(context, QStringLiteral("filter-status"),
                          filter.technicalStatus ? qs(technicalStatusLabel(*filter.technicalStatus))
                                                 : QStringLiteral("Состояние"),
                          items, filter.technicalStatus.has_value(), [change](int index) {
                              DeviceFilter::Changes changes;
                              changes.technicalStatus =
                                  index == 0 ? std::optional<std::string>()
                                             : std::optional(statusCodes.at(std::size_t(index - 1)));
                              change(changes);
                          });
}

// The chip for the type of the last event, with the same shift as the status chip: item 3 is
// eventCodes[2], "test". The prefix "Последнее: " stays before a chosen type, since "repair" or
// "test" alone would not tell that the latest event is meant.
Chip* eventChip(QObject* context, const DeviceFilter& filter, const FilterChange& change) {
    QStringList items{QStringLiteral("Любое событие")};
    for (const std::string& code : eventCodes) items << eventTypeLabel(code);
    return filterMenuChip(
        context, QStringLiteral("filter-event"),
        filter.lastEventType ? QStringLiteral("Последнее: ") + eventTypeLabel(*filter.lastEventType)
                             : QStringLiteral("Последнее событие"),
        items, filter.lastEventType.has_value(), [change](int index) {
            DeviceFilter::Changes changes;
            changes.lastEventType = index == 0 ? std::optional<std::string>()
                                               : std::optional(eventCodes.at(std::size_t(index - 1)));
            change(changes);
        });
}

// The chip for the age of the last event. Unlike the placement chip it shows the label of the held
// value even for EventPeriod::any, so that label has to serve as the name of the chip too. Item 3
// gives EventPeriod::quarter.
Chip* periodChip(QObject* context, const DeviceFilter& filter, const FilterChange& change) {
    QStringList items;
    for (EventPeriod value : periods) items << QString::fromUtf8(eventPeriodLabel(value));
    return filterMenuChip(context, QStringLiteral("filter-event-period"),
                          QString::fromUtf8(eventPeriodLabel(filter.lastEventPeriod)), items,
                          filter.lastEventPeriod != EventPeriod::any, [change](int index) {
                              DeviceFilter::Changes changes;
                              changes.lastEventPeriod = periods.at(std::size_t(index));
                              change(changes);
                          });
}

}  // namespace

// The app bar: the brand, and the buttons of the pending work, the synchronisation, a new device and the
// local database.
AppBar* SearchScreen::buildAppBar() {
    const Theme& theme = ThemeController::current();
    auto* bar = new AppBar(this);
    // Kept because attach adds the synchronisation button to this same bar later.
    appBar_ = bar;
    bar->setTitle(makeBrandTitle());
    pendingButton_ = new BadgeButton(QString());
    pendingButton_->setObjectName(QStringLiteral("open-pending"));
    pendingButton_->setIcon(lineIcon(LineIcon::cloudUpload, theme.onSurface, 22));
    pendingButton_->setIconSize(QSize(22, 22));
    pendingButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    pendingButton_->setToolTip(QStringLiteral("Ожидает синхронизации"));
    pendingButton_->setCapped(false);
    connect(pendingButton_, &QToolButton::clicked, this, &SearchScreen::openPending);
    bar->addAction(pendingButton_);
    // The synchronisation button joins with the services, right after this one.
    auto* create = new QToolButton;
    create->setObjectName(QStringLiteral("open-new-device"));
    create->setIcon(lineIcon(LineIcon::plus, theme.onSurface, 22));
    create->setIconSize(QSize(22, 22));
    create->setAutoRaise(true);
    create->setMinimumSize(40, 36);
    create->setToolTip(QStringLiteral("Новый экземпляр"));
    connect(create, &QToolButton::clicked, this, &SearchScreen::createDevice);
    bar->addAction(create);
    auto* status = new QToolButton;
    status->setObjectName(QStringLiteral("open-status"));
    // The colour is given as a member of Theme and not as a value. The theme handler below sets
    // again only the two icons of this function that were made from a colour value.
    status->setIcon(lineIcon(LineIcon::storage, &Theme::onSurface));
    status->setIconSize(QSize(22, 22));
    status->setAutoRaise(true);
    status->setMinimumSize(40, 36);
    status->setToolTip(QStringLiteral("Локальная база"));
    connect(status, &QToolButton::clicked, this, [this] { openStatus(false); });
    bar->addAction(status);
    if (auto* controller = ThemeController::instance()) {
        // Before the screen's own restyling, which the constructor connects after this.
        connect(controller, &ThemeController::changed, this, [this, create]() {
            const Theme& shown = ThemeController::current();
            pendingButton_->setIcon(lineIcon(LineIcon::cloudUpload, shown.onSurface, 22));
            create->setIcon(lineIcon(LineIcon::plus, shown.onSurface, 22));
        });
    }
    return bar;
}

// For a caller that already has the register: builds the page and starts the first search at once.
// makeSearchHome takes the other constructor and attaches in a second step.
SearchScreen::SearchScreen(Register& reg, SyncStatus* sync, PageStack* pages, QWidget* parent)
    : SearchScreen(parent) {
    attach(reg, sync, pages);
}

// Builds the whole page from the state alone, without a register. start, refreshPending and both
// picker sheets dereference reg_, so attach has to come before any of them runs.
SearchScreen::SearchScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("home"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildAppBar());
    layout->addLayout(buildBanners());
    layout->addWidget(buildSearchBar());

    progress_ = new ProgressStrip;
    progress_->setObjectName(QStringLiteral("search-progress"));
    progress_->setFixedHeight(2);
    // While hidden the strip keeps its 2 pixels; otherwise the list below would jump each time a
    // search starts or ends.
    QSizePolicy keep = progress_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    progress_->setSizePolicy(keep);
    layout->addWidget(progress_);
    layout->addWidget(buildResults(), 1);

    if (auto* controller = ThemeController::instance()) {
        // The search icon, the style of the chip row and the chips hold colours taken from the
        // theme when they were made, so they are made again here.
        connect(controller, &ThemeController::changed, this, [this]() {
            const Theme& shown = ThemeController::current();
            searchIcon_->setIcon(lineIcon(LineIcon::search, shown.onSurfaceVariant));
            restyle();
            rebuildChips();
            // The list exists only once there have been rows to show. A scroll area paints its
            // content on the viewport, so the repaint is asked of the viewport and, apart from it,
            // of the header.
            if (view_) {
                view_->viewport()->update();
                view_->header()->update();
            }
        });
    }
    // These three use chips_, count_, progress_, body_ and model_, so they can run only after the
    // building calls above.
    restyle();
    rebuildChips();
    redraw();
    // Last: its picture is read once Qt's image-format plugins are loaded, which start-up does beside.
    search_->setClearButtonEnabled(true);
}

// Gives the page what it was built without and starts the first search. Meant to be called once: a
// second call would add another synchronisation button and connection. sync may be null, which
// leaves the button out, and so may pages, which turns the functions that open other pages into
// no-ops.
void SearchScreen::attach(Register& reg, SyncStatus* sync, PageStack* pages) {
    reg_ = &reg;
    sync_ = sync;
    pages_ = pages;
    if (sync_) {
        auto* syncButton = new SyncButton(*sync_);
        syncButton->setMinimumSize(40, 36);
        syncButton->setAutoRaise(true);
        connect(syncButton, &QToolButton::clicked, this, &SearchScreen::openSync);
        appBar_->addActionAfter(pendingButton_, syncButton);
        // Each ended cycle runs the held search again with its text and filter unchanged; start
        // also reads the pending and issue counts anew.
        connect(sync_, &SyncStatus::cycleEnded, this, [this]() { start(state_.rerun()); });
    }
    // Stands last because start dereferences reg_ and shows its progress in the finished page.
    start(state_.setText(QString()));
}

// The update, recovery and integrity banners, in this order, each only when due.
QVBoxLayout* SearchScreen::buildBanners() {
    banners_ = new QVBoxLayout;
    banners_->setContentsMargins(0, 0, 0, 0);
    // A hairline of the page between two banners of one colour.
    banners_->setSpacing(1);
    // The only banner made at once. setUpdate and setRecovery insert theirs above it when they
    // have something to show.
    integrityBanner_ = new IntegrityBanner;
    // Stays hidden until refreshPending has counted at least one open issue.
    integrityBanner_->hide();
    connect(integrityBanner_, &TapRow::tapped, this, [this] { openStatus(true); });
    banners_->addWidget(integrityBanner_);
    return banners_;
}

// The search field, the row of filter chips, and the count of matches beside the page size.
QWidget* SearchScreen::buildSearchBar() {
    const Theme& theme = ThemeController::current();
    auto* top = new QWidget(this);
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(16, 8, 16, 4);
    topLayout->setSpacing(8);
    search_ = new QLineEdit(top);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QStringLiteral("Код или наименование, например 10.0007"));
    searchIcon_ =
        search_->addAction(lineIcon(LineIcon::search, theme.onSurfaceVariant), QLineEdit::LeadingPosition);
    // Every change of the text starts a search, by typing and by the clear button alike. An answer
    // that the state no longer accepts is dropped in start.
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { start(state_.setText(text)); });
    topLayout->addWidget(search_);

    chips_ = new QScrollArea(top);
    chips_->setObjectName(QStringLiteral("filter-row"));
    chips_->setFrameShape(QFrame::NoFrame);
    // Lets the row of chips fill the width when there is room; when the chips need more than that,
    // their minimum width makes the area scroll.
    chips_->setWidgetResizable(true);
    chips_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chips_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Fixed, with room for the chips and the thin scroll bar that restyle draws, so that the list
    // below does not move when the bar comes or goes.
    chips_->setFixedHeight(50);
    topLayout->addWidget(chips_);

    auto* counter = new QHBoxLayout;
    count_ = new QLabel(QStringLiteral("Найдено: 0"), top);
    count_->setObjectName(QStringLiteral("result-count"));
    counter->addWidget(count_);
    counter->addStretch();
    auto* perPage = new QLabel(QStringLiteral("На странице: "), top);
    perPage->setProperty("role", QStringLiteral("hint"));
    counter->addWidget(perPage);
    pageSizeField_ = new QComboBox(top);
    pageSizeField_->setObjectName(QStringLiteral("page-size"));
    for (int size : {50, 100, 200, 500}) pageSizeField_->addItem(QString::number(size), size);
    // Index 1 is the size 100. activated is emitted only for a choice of the user, so this line
    // starts no search and tells the state nothing; the page size the state begins with has to
    // agree with it.
    pageSizeField_->setCurrentIndex(1);
    connect(pageSizeField_, &QComboBox::activated, this,
            [this](int index) { start(state_.setPageSize(pageSizeField_->itemData(index).toInt())); });
    counter->addWidget(pageSizeField_);
    topLayout->addLayout(counter);
    return top;
}

// The result list with its table header, inside the switch that shows instead the wait, the failure or the
// empty answer with "Создать экземпляр". The list and that answer are made when first shown: the home page's
// first frame shows the wait.
StateSwitch* SearchScreen::buildResults() {
    body_ = new StateSwitch(nullptr, this);
    listPage_ = new QWidget;
    listPage_->setObjectName(QStringLiteral("result-list"));
    auto* listLayout = new QVBoxLayout(listPage_);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    // In place while still empty: the list and its header are then styled once, where they stay.
    body_->setContent(listPage_);
    // The model refers to state_ and does not own it, so a change of the state has to be followed
    // by redraw, which calls the model's refresh.
    model_ = new SearchResultsModel(state_, this);
    connect(body_, &StateSwitch::retryRequested, this, [this] { start(state_.rerun()); });
    return body_;
}

// Made with the empty answer's page, when a search first finds nothing.
QPushButton* SearchScreen::createFromQuery() {
    // Later calls return the same button, so redraw may ask for it at every empty answer.
    if (createFromQuery_) return createFromQuery_;
    body_->emptyText()->setObjectName(QStringLiteral("empty-message"));
    createFromQuery_ = new QPushButton(QStringLiteral("Создать экземпляр"));
    createFromQuery_->setObjectName(QStringLiteral("create-from-query"));
    createFromQuery_->setProperty("tonal", true);
    connect(createFromQuery_, &QPushButton::clicked, this, &SearchScreen::createDevice);
    body_->setEmptyAction(createFromQuery_);
    return createFromQuery_;
}

// Makes the list and its header at the first call and returns the same list afterwards. Until then
// view_ is null, which is why the theme, resize and show handlers test it.
SearchResultsView* SearchScreen::resultList() {
    if (view_) return view_;
    view_ = new SearchResultsView(*model_, listPage_);
    // The cast holds because buildResults gives listPage_ a QVBoxLayout.
    auto* listLayout = static_cast<QVBoxLayout*>(listPage_->layout());
    listLayout->addWidget(view_->header());
    listLayout->addWidget(view_, 1);
    // Set here because earlier resize and show events passed over a list that did not exist yet. A
    // page 900 pixels wide gets the table, one of 899 the tiles.
    view_->setWide(width() >= searchTableWidth);
    // Connections run in the order they are made, so whoever listens to the screen's own
    // deviceActivated hears of the tap before the card opens.
    connect(view_, &SearchResultsView::deviceActivated, this, &SearchScreen::deviceActivated);
    connect(view_, &SearchResultsView::deviceActivated, this,
            [this](const QString& id) { openCard(id.toStdString()); });
    connect(view_, &SearchResultsView::toggleRequested, this, &SearchScreen::toggle);
    connect(view_, &SearchResultsView::moreRequested, this, [this] { start(state_.showMore()); });
    return view_;
}

SearchScreen::~SearchScreen() = default;

// The hook gets the query just before each read. start copies it into the work it hands over, so a
// hook set now takes effect from the next search and not for one already under way.
void SearchScreen::setBeforeSearch(std::function<void(const std::string&)> hook) {
    beforeSearch_ = std::move(hook);
}

// The common path of every search. The caller has already changed the state and passes the request
// it returned; the first redraw therefore shows the wait or the progress strip for the new search,
// and the answer leads to a second redraw.
void SearchScreen::start(const SearchRequest& request) {
    redraw();
    refreshPending();
    // The work gets copies of the pointer, the request and the hook and does not touch the screen,
    // whose state may change again while the read runs.
    Register* reg = reg_;
    auto hook = beforeSearch_;
    runLatest(
        this, *reg_, searches_,
        [reg, request, hook]() {
            if (hook) hook(request.query);
            return readSearch(*reg, request);
        },
        [this, request](SearchAnswer answer) {
            // The state gets the answer together with its request and may refuse it. Then nothing
            // is redrawn, applied is not emitted, and the register is not warmed.
            if (!state_.apply(request, std::move(answer))) return;
            redraw();
            Q_EMIT applied();
            // After the first answer, so that it waits for no build.
            reg_->warm();
        },
        AsyncFailure{{}, [this, request](std::exception_ptr error) {
                         // True tells that the failure needs no further report. A refused failure,
                         // like a refused answer, leaves the page as it is.
                         if (!state_.fail(request, QStringLiteral("Поиск не выполнен: ") +
                                                       FailureReporter::messageOf(error)))
                             return true;  // a newer search runs; its answer decides
                         redraw();
                         // Without rows the body shows the failure; over rows it needs the reporter.
                         return state_.body() == SearchBody::message;
                     }});
}

// Reads the amount of work waiting to be sent and the number of open issues together, then sets
// the badge and the integrity banner. Each answer sets both values in full, so nothing is carried
// over from an earlier one.
void SearchScreen::refreshPending() {
    Register* reg = reg_;
    runAsync(
        this, *reg_,
        [reg]() {
            std::int64_t pending = std::int64_t(reg->pending().count());
            std::int64_t issues = reg->openIssueCount();
            return std::pair(pending, issues);
        },
        [this](std::pair<std::int64_t, std::int64_t> counts) {
            pendingCount_ = counts.first;
            openIssues_ = counts.second;
            // setCount takes an int. The limit of 1,000,000,000 lies below the largest 32-bit
            // value, 2,147,483,647, so the conversion cannot overflow: 3,000,000,000 would be
            // shown as 1,000,000,000.
            pendingButton_->setCount(int(std::min<std::int64_t>(pendingCount_, 1000000000)));
            integrityBanner_->setCount(openIssues_);
            // Works both ways: the banner goes away by itself once no issue is open.
            integrityBanner_->setVisible(openIssues_ > 0);
        });
}

// The chips and both sheets set the filter through here. The chips are rebuilt from the new filter
// before the search starts, so they show the choice without waiting for the answer.
void SearchScreen::changeFilter(DeviceFilter filter) {
    SearchRequest request = state_.setFilter(std::move(filter));
    rebuildChips();
    start(request);
}

// Opens or closes the children of a row. The state returns a device id only when the composition
// still has to be read; without one it has already made the change and a redraw is enough.
void SearchScreen::toggle(const std::string& path) {
    std::optional<std::string> load = state_.toggle(path);
    if (!load) {
        redraw();
        return;
    }
    Register* reg = reg_;
    std::string id = *load;
    runAsync(
        this, *reg_, [reg, id]() { return readComposition(*reg, id); },
        [this, path](Composition composition) {
            // The answer is filed under the path and not under a row number, because other rows
            // may have come or gone during the read.
            state_.applyComposition(path, std::move(composition));
            redraw();
        });
}

// Brings the count, the strip, the model and the body in line with the state. It reads nothing
// from the register, so it may run before attach and as often as needed.
void SearchScreen::redraw() {
    count_->setText(QStringLiteral("Найдено: ") + QString::number(state_.total()));
    progress_->setVisible(state_.loading());
    // Comes before the scrolling, so that the top is that of the new rows. In the condition below,
    // takeScrollToTop is called before view_ is tested, so the state is asked even while there is
    // no list.
    model_->refresh();
    // A list made now starts at the top.
    if (state_.takeScrollToTop() && view_) view_->scrollToTop();
    switch (state_.body()) {
        case SearchBody::list:
            // The list has to be in the page before the page is shown; the first answer with rows
            // makes it here.
            resultList();
            body_->showContent();
            return;
        case SearchBody::waiting:
            body_->showLoading();
            return;
        case SearchBody::message:
            // A failure and an empty answer share the message body and are told apart here: the
            // failure page can ask for a retry, the empty page can offer a new device.
            if (state_.failure()) {
                body_->showFailure(state_.message());
                return;
            }
            // Decided anew at each empty answer, since the same button is kept from one query to
            // the next. It has to be part of the empty page before that page is shown.
            createFromQuery()->setVisible(state_.offersCreate());
            body_->showEmpty(state_.message());
            return;
    }
}

void SearchScreen::restyle() {
    const Theme& theme = ThemeController::current();
    QColor handle = theme.onSurfaceVariant;
    // The handle is the secondary text colour at 40 % opacity. That is why the style below uses
    // HexArgb: the plain name of a colour would drop the alpha.
    handle.setAlphaF(0.4f);
    // The selector with two steps reaches through the viewport to the holder of the chips, so both
    // let the page's background through.
    chips_->setStyleSheet(
        QStringLiteral(
            "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
            "QScrollBar:horizontal { height: 6px; background: transparent; border: none; }"
            "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 40px; }"
            "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
            "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }")
            .arg(handle.name(QColor::HexArgb)));
}

void SearchScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The layout follows the page's own width, no new search: the list inside may not have been laid out
    // again yet when the page comes back after the window changed under another page.
    if (view_) view_->setWide(width() >= searchTableWidth);
}

// The page can come back with another width than it was last laid out for, and then no further
// resize need follow.
void SearchScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (view_) view_->setWide(width() >= searchTableWidth);
}

// Builds the whole row anew from the filter and swaps it in. The form, text and icon of a chip
// depend on the filter, and the reset chip exists only while some condition is set.
void SearchScreen::rebuildChips() {
    const Theme& theme = ThemeController::current();
    const DeviceFilter& filter = state_.filter();
    auto* holder = new QWidget(chips_->viewport());
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);

    auto* projects = new Chip(Chip::Kind::action, QStringLiteral("Проекты"));
    projects->setObjectName(QStringLiteral("open-projects"));
    projects->setIcon(lineIcon(LineIcon::folder, theme.onSurface));
    connect(projects, &Chip::clicked, this, &SearchScreen::openProjects);
    layout->addWidget(projects);

    auto* archived = new Chip(Chip::Kind::filter, QStringLiteral("Архивные"));
    archived->setObjectName(QStringLiteral("filter-archived"));
    // Set before the connection, since setChecked emits toggled and would otherwise start a search
    // whenever the row is rebuilt with the archive shown.
    archived->setChecked(state_.archived());
    connect(archived, &Chip::toggled, this, [this](bool checked) { start(state_.setArchived(checked)); });
    layout->addWidget(archived);

    // Each change applies to the filter as it is when the chip is used.
    const FilterChange change = [this](const DeviceFilter::Changes& changes) {
        changeFilter(state_.filter().copyWith(changes));
    };
    layout->addWidget(typeChip(
        this, filter, [this]() { pickType(); }, change));
    layout->addWidget(placementChip(this, filter, change));
    layout->addWidget(locationChip(
        this, filter, [this]() { pickLocation(); }, change));
    layout->addWidget(statusChip(this, filter, change));
    layout->addWidget(eventChip(this, filter, change));
    layout->addWidget(periodChip(this, filter, change));
    // Last, so that its coming and going moves no other chip under the pointer.
    if (!filter.isEmpty()) {
        auto* reset = new Chip(Chip::Kind::action, QStringLiteral("Сбросить"));
        reset->setObjectName(QStringLiteral("filter-reset"));
        reset->setIcon(lineIcon(LineIcon::filterOff, theme.onSurface));
        // An empty DeviceFilter takes back the conditions of the chips. The typed text, the
        // archive switch and the page size are held beside the filter and are not touched by it.
        connect(reset, &Chip::clicked, this, [this]() { changeFilter(DeviceFilter()); });
        layout->addWidget(reset);
    }
    layout->addStretch();

    // Read before the old row goes and set again once the new one is in; otherwise a choice on a
    // chip far to the right would throw the row back to its start. The scroll bar limits a value
    // that is too large for a shorter row.
    const int scrolled = chips_->horizontalScrollBar()->value();
    // The chip that asked for the change may still be inside its own signal.
    if (QWidget* old = chips_->takeWidget()) old->deleteLater();
    // setWidget deletes the widget it replaces at once, which is why the old row is taken out
    // beforehand.
    chips_->setWidget(holder);
    chips_->horizontalScrollBar()->setValue(scrolled);
}

// Opens the sheet of types, usable at once with "Без типа" alone. The typed text, the loaded types
// and a failed load all lead to the same rebuilding of the list.
void SearchScreen::pickType() {
    const Theme& theme = ThemeController::current();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("type-sheet"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("type-search"));
    field->setPlaceholderText(QStringLiteral("Название типа, например «Ячейка»"));
    field->addAction(lineIcon(LineIcon::search, theme.onSurfaceVariant), QLineEdit::LeadingPosition);
    layout->addWidget(field);
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setFixedHeight(320);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    layout->addWidget(area);
    auto* sheet = new BottomSheet(this, QStringLiteral("Тип устройства"), content);
    // Shared by the rows, the background read and the sheet's callback, which end at different
    // times; the last holder frees it.
    auto state = std::make_shared<TypeSheetState>();
    state->current = state_.filter().typeName;

    // Rebuilds the list from the state and the text as they are now, so a text typed before the
    // types arrive narrows them as soon as they do.
    auto fill = [area, field, state, sheet]() {
        QWidget* list = typeList(state, field->text(), sheet);
        if (QWidget* old = area->takeWidget()) old->deleteLater();
        area->setWidget(list);
    };
    fill();
    connect(field, &QLineEdit::textChanged, content, fill);
    Register* reg = reg_;
    // Tied to the sheet's content and not to the screen, because the answer writes to the field
    // and the area, which live no longer than the content.
    runAsync(
        content, *reg_, [reg]() { return reg->devices().typeChoices(); },
        [state, fill](std::vector<TypeChoice> answer) {
            state->choices = std::move(answer);
            fill();
        },
        // The list says what failed instead of staying empty without a word.
        AsyncFailure{{}, [state, fill](std::exception_ptr error) {
                         state->failure =
                             QStringLiteral("Типы не загружены: ") + FailureReporter::messageOf(error);
                         fill();
                         return true;
                     }});

    // The pointer becomes null when the screen is destroyed, so a sheet that closes later finds
    // out and leaves the filter alone.
    QPointer<SearchScreen> guard(this);
    sheet->open([guard, state](const QVariant& result) {
        if (!guard || !result.isValid() || !state->picked) return;
        DeviceFilter::Changes changes;
        // Both fields are written, so one choice ends the other: picking "Ячейка" gives that type
        // name with noType false.
        changes.noType = state->picked->noType;
        changes.typeName = state->picked->typeName;
        guard->changeFilter(guard->state_.filter().copyWith(changes));
    });
    field->setFocus();
}

void SearchScreen::pickLocation() {
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("location-sheet"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* explanation = new QLabel(QStringLiteral(
        "Выберите узел: в списке останется то, что внутри него. Число справа — сколько карточек "
        "покажет список."));
    explanation->setWordWrap(true);
    explanation->setProperty("role", QStringLiteral("hint"));
    layout->addWidget(explanation);
    // Empty until a node is tapped. The tree's callback writes it and the sheet's callback reads
    // it, after this function has returned, hence the shared ownership.
    auto picked = std::make_shared<std::optional<TreeEntry>>();
    // The tree is made before the sheet that holds it; its pick closes the sheet.
    auto sheetOf = std::make_shared<QPointer<BottomSheet>>();
    // The tree is given the present filter and the archive switch, on which the number of cards
    // promised beside each node depends.
    auto* tree = new NodeTreeView(
        *reg_,
        [picked, sheetOf](const TreeEntry& entry) {
            *picked = entry;
            // The entry is stored before the sheet is finished, because the sheet's callback reads
            // it. The pointer is empty until the sheet has been made and again once it is gone.
            if (*sheetOf) (*sheetOf)->finish(true);
        },
        state_.filter(), state_.archived(), {}, QStringLiteral("Найти узел по коду или названию"), 360);
    layout->addWidget(tree);
    auto* sheet = new BottomSheet(this, QStringLiteral("Расположение"), content);
    *sheetOf = sheet;
    QPointer<SearchScreen> guard(this);
    sheet->open([guard, picked](const QVariant& result) {
        if (!guard || !result.isValid() || !*picked) return;
        const TreeEntry& entry = **picked;
        DeviceFilter::Changes changes;
        // The entry for what lies outside the projects is not a node, so it becomes a condition on
        // the project. For any other entry the project condition goes back to any and the node
        // alone decides.
        if (entry.kind == EntryKind::outside) {
            changes.node = std::nullopt;
            changes.project = ProjectFilter::noProject;
        } else {
            changes.node = entry.ref();
            changes.project = ProjectFilter::any;
        }
        guard->changeFilter(guard->state_.filter().copyWith(changes));
    });
}

// Reached from the app bar and from the empty answer. The query goes along to the page of the new
// device. When that page returns no device, the list is not read again.
void SearchScreen::createDevice() {
    if (!pages_) return;
    QPointer<SearchScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openNewDevice(state_.query(), [guard](std::optional<Device> device) {
        if (!guard || !device) return;
        // The list holds the new device before its card opens, and runs again once the card has closed.
        guard->start(guard->state_.rerun());
        guard->openCard(device->id);
    });
}

// Without a page stack nothing opens, and a tap on a row then only reaches those who listen to the
// screen's deviceActivated.
void SearchScreen::openCard(const std::string& deviceId) {
    if (!pages_) return;
    QPointer<SearchScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openCard(deviceId, [guard] {
        // The card may have archived, renamed or recoded the device, or added what waits to be sent.
        if (guard) guard->start(guard->state_.rerun());
    });
}

void SearchScreen::openProjects() {
    if (!pages_) return;
    QPointer<SearchScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openProjects([guard] {
        if (guard) guard->start(guard->state_.rerun());
    });
}

// Takes the first controller that is not null and ignores later calls, so changed is connected
// once.
void SearchScreen::setUpdate(UpdateController* update) {
    if (update_ || !update) return;
    update_ = update;
    // Made when there is first something to offer, which most starts never have.
    auto offered = [this] {
        // Runs at each change until the banner exists and then does nothing more. An offer that
        // was already dismissed makes no banner.
        if (updateBanner_ || !update_->offer() || update_->dismissed()) return;
        updateBanner_ = new UpdateBanner(*update_);
        banners_->insertWidget(0, updateBanner_);
    };
    connect(update_, &UpdateController::changed, this, offered);
    // An offer may have been there before the connection was made, and no signal would tell of it.
    offered();
}

// Shows the report of a recovery, replaces the banner of an earlier call or, when there is nothing
// to tell, only removes it. onDismiss runs when the banner is dismissed and not when it is
// replaced here.
void SearchScreen::setRecovery(const std::optional<RecoveryReport>& report, std::function<void()> onDismiss) {
    if (recoveryBanner_) recoveryBanner_->deleteLater();
    recoveryBanner_ = nullptr;
    if (!report || report->isEmpty() || recoveryBannerText(*report).isEmpty()) return;
    QPointer<SearchScreen> guard(this);
    recoveryBanner_ = new RecoveryBanner(*report, [guard, onDismiss = std::move(onDismiss)] {
        // Runs even when the screen has gone, so the dismissal is still noted. The test after it
        // covers a lost screen as well as an onDismiss that has itself removed the banner.
        if (onDismiss) onDismiss();
        if (!guard || !guard->recoveryBanner_) return;
        guard->recoveryBanner_->hide();
        // The banner is still inside its own callback, so it is hidden now and deleted only when
        // the event loop runs again.
        guard->recoveryBanner_->deleteLater();
        guard->recoveryBanner_ = nullptr;
    });
    // Goes below the update banner when there is one, else to the top. An update banner made later
    // is inserted at 0 and moves this one down, so the order is the same either way.
    banners_->insertWidget(updateBanner_ ? 1 : 0, recoveryBanner_);
    recoveryBanner_->show();
}

// On return only the counts are read again; the list keeps its rows and its place.
void SearchScreen::openPending() {
    if (!pages_) return;
    QPointer<SearchScreen> guard(this);
    Navigator(*reg_, pages_, sync_).openPending([guard] {
        if (guard) guard->refreshPending();
    });
}

// Needs the synchronisation as well as the page stack. Of the functions that open a page, this one
// alone also passes on the update controller.
void SearchScreen::openSync() {
    if (!pages_ || !sync_) return;
    QPointer<SearchScreen> guard(this);
    Navigator(*reg_, pages_, sync_, update_).openSync([guard] {
        if (guard) guard->start(guard->state_.rerun());
    });
}

// Two callbacks with different work: a change made on the page runs the search again, while the
// other reads only the counts, and only for a visit from the integrity banner, whose number may
// then be out of date.
void SearchScreen::openStatus(bool fromBanner) {
    if (!pages_) return;
    QPointer<SearchScreen> guard(this);
    auto onChanged = [guard] {
        if (guard) guard->start(guard->state_.rerun());
    };
    Navigator(*reg_, pages_, sync_).openStatus(onChanged, [guard, fromBanner] {
        if (guard && fromBanner) guard->refreshPending();
    });
}

// Builds and completes the page in one step. With a null parent the caller owns the screen.
QWidget* makeSearchHome(Services& services, SyncStatus* sync, UpdateController* update, QWidget* parent) {
    auto* screen = new SearchScreen(parent);
    completeSearchHome(*screen, services, sync, update);
    return screen;
}

// The second step for a page that was built without services. attach goes first, since it sets the
// register and the page stack that the rest of the screen works with.
void completeSearchHome(SearchScreen& screen, Services& services, SyncStatus* sync,
                        UpdateController* update) {
    screen.attach(services.reg(), sync, services.pages);
    screen.setUpdate(update);
    // The dismissal comes long after this call, so the callback keeps a pointer: services must
    // outlive the recovery banner. Dismissing empties the held report, so a home page completed
    // later with the same services does not show it again.
    Services* held = &services;
    screen.setRecovery(services.recovery, [held] { held->recovery.reset(); });
}

}  // namespace norvane
