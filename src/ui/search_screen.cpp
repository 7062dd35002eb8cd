/*
 * Draws the home screen and runs its searches. Each change of text, archive flag, filter or page
 * size ends in run, which copies the inputs into a background job; the job reads rows, count, row
 * facts and the open compositions, and its answer replaces the shown data before rebuildRows and
 * updateStatus redraw it. A generation counter shared with the jobs stops reads whose inputs are
 * outdated. Rows and chips are not updated in place: they are built again from the state, and the
 * old widgets are deleted later because one of them may be emitting the signal that led here.
 */
#include "ui/search_screen.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "data/identifiers.h"
#include "data/integrity_guard.h"
#include "domain/pending_queries.h"
#include "domain/vocabulary.h"
#include "sync/sync_status.h"
#include "ui/async.h"
#include "ui/brand.h"
#include "ui/dates.h"
#include "ui/icons.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/buttons.h"
#include "ui/kit/chips.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_stack.h"
#include "ui/kit/spinner.h"
#include "ui/kit/tap_row.h"
#include "ui/labels.h"
#include "ui/new_device_screen.h"
#include "ui/node_tree_view.h"
#include "ui/startup.h"
#include "ui/theme.h"

namespace norvane {
namespace {

// The deepest level drawn. Top-level rows have depth 0, so a chain of open compositions shows up
// to 13 levels, and the last of them does not unfold.
constexpr int maximumDepth = 12;
// Width of the list page in pixels from which rows are drawn as a table: 900 gives the table, 899
// the tiles.
constexpr int tableWidth = 900;
constexpr int chipTextWidth = 220;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Text wrapped to at most a number of lines, the last one cut with an ellipsis.
class ClampLabel : public QWidget {
  public:
    // The horizontal policy ignores the size hint, so the layout's stretch factors alone set the
    // width and long text cannot push a column wider. The height then follows from the width. Text
    // over 24 characters gets a tooltip, as it is the likelier to be cut.
    ClampLabel(const QString& text, int maximumLines, QWidget* parent = nullptr)
        : QWidget(parent), text_(text), maximumLines_(maximumLines) {
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setToolTip(text.size() > 24 ? text : QString());
        setAccessibleName(text);
    }
    const QString& text() const { return text_; }
    // Until a colour is set the invalid default stands, and painting takes the text colour of the
    // theme current at that moment.
    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }
    // Scales the font the label has now, so a second call would shrink it again: 10 points become
    // 8.8, then about 7.7.
    void setSmall() {
        QFont small = font();
        small.setPointSizeF(small.pointSizeF() * 0.88);
        setFont(small);
    }
    void setAlignment(Qt::Alignment alignment) { alignment_ = alignment; }
    bool hasHeightForWidth() const override { return true; }
    // Counts at least one line, so an empty text still takes the height of a line.
    int heightForWidth(int width) const override {
        return std::max<int>(1, int(lines(width).size())) * fontMetrics().lineSpacing();
    }
    QSize sizeHint() const override {
        // Two spare pixels keep a text that just fits from wrapping by rounding; the cap of 360
        // makes a long one wrap instead of asking for its full length.
        int width = std::min(fontMetrics().horizontalAdvance(text_) + 2, 360);
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {24, fontMetrics().lineSpacing()}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(colour_.isValid() ? colour_ : ThemeController::current().onSurface);
        int y = 0;
        // Wraps again at the real width with the function that heightForWidth uses, so the painted
        // lines and the reserved height follow the same breaks.
        for (const QString& line : lines(width())) {
            painter.drawText(QRect(0, y, width(), fontMetrics().lineSpacing()),
                             int(alignment_) | Qt::AlignVCenter, line);
            y += fontMetrics().lineSpacing();
        }
    }

  private:
    // Breaks the text at word boundaries, or inside a word too long for the line, into at most
    // maximumLines_ pieces. Without a positive width or any text there are no lines, which the
    // callers have to accept.
    std::vector<QString> lines(int width) const {
        std::vector<QString> result;
        if (width <= 0 || text_.isEmpty()) return result;
        QTextLayout layout(text_, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            // The last line allowed takes all the remaining text, not just what the layout put on
            // it, so that the ellipsis appears when something is left over. With a maximum of 2,
            // the first pass compares 1 with 2 and wraps normally; the second compares 2 with 2,
            // cuts the rest and stops.
            if (int(result.size()) + 1 == maximumLines_) {
                QString rest = text_.mid(line.textStart());
                result.push_back(fontMetrics().elidedText(rest, Qt::ElideRight, width));
                break;
            }
            // A wrapped line keeps the space it was broken at; trimming it stops that space from
            // shifting centred or right-aligned text.
            result.push_back(text_.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        return result;
    }

    QString text_;
    int maximumLines_;
    QColor colour_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
};

// A code outside the four listed, "unknown" among them, gets the neutral grey.
QColor statusColour(const std::string& status) {
    if (status == "serviceable") return QColor(0xFF2E7D32);
    if (status == "limited") return QColor(0xFFF9A825);
    if (status == "faulty") return QColor(0xFFC62828);
    if (status == "under_repair") return QColor(0xFFEF6C00);
    return QColor(0xFF757575);
}

// Only "limited" has a shorter wording for the narrow column of a tile; the other codes keep their
// usual label.
QString shortStatus(const std::string& status) {
    if (status == "limited") return QStringLiteral("с ограничениями");
    return qs(technicalStatusLabel(status));
}

class Dot : public QWidget {
  public:
    Dot(const QColor& colour, QWidget* parent = nullptr) : QWidget(parent), colour_(colour) {
        setFixedSize(10, 10);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour_);
        painter.drawEllipse(rect());
    }

  private:
    QColor colour_;
};

// The technical status: a dot in its colour and its text; the short form leaves "unknown" out.
QWidget* statusMark(const std::string& status, bool shortForm) {
    // The widget has no parent yet; the layout it is added to takes it over. An unknown status in
    // the short form still yields a widget, though an empty one, so the caller can place it
    // without a test.
    auto* mark = new QWidget;
    mark->setObjectName(QStringLiteral("status-mark"));
    if (shortForm && status == "unknown") return mark;
    auto* layout = new QHBoxLayout(mark);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* dotBox = new QVBoxLayout;
    // Four pixels above bring the dot level with the first line of text, and the stretch below
    // keeps it there when the text takes two lines.
    dotBox->setContentsMargins(0, 4, 0, 0);
    dotBox->addWidget(new Dot(statusColour(status)));
    dotBox->addStretch();
    layout->addLayout(dotBox);
    auto* text = new ClampLabel(shortForm ? shortStatus(status) : qs(technicalStatusLabel(status)), 2);
    text->setObjectName(QStringLiteral("status-text"));
    text->setSmall();
    // Replaces the ignored width of ClampLabel. A tile aligns the mark to the right and so sizes
    // it by its hint, to which a label with an ignored width would add nothing.
    QSizePolicy textPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    textPolicy.setHeightForWidth(true);
    text->setSizePolicy(textPolicy);
    layout->addWidget(text, 1);
    return mark;
}

// The first serial number still in force wins; one that has ended or been superseded is passed
// over, so a device with only old numbers shows none.
std::optional<std::string> serialOf(const DeviceSummary& summary) {
    for (const DeviceIdentifier& identifier : summary.identifiers) {
        if (identifier.kind == "serial_number" && !identifier.validTo && !identifier.isSuperseded) {
            return identifier.codeOriginal;
        }
    }
    return std::nullopt;
}

// The day is that of the local time zone: an event at 23:30 UTC on the 4th reads as the 5th in a
// zone three hours ahead.
QString shortDate(Instant instant) {
    QDateTime local = QDateTime::fromSecsSinceEpoch(toUnixSeconds(instant)).toLocalTime();
    return local.toString(QStringLiteral("dd.MM.yyyy"));
}

// Needs both the type and the time of the event; with either missing, or no facts at all, there is
// no text and the caller chooses what to show instead.
std::optional<QString> lastEventText(const RowInfo* info) {
    if (!info || !info->lastEventType || !info->lastEventAt) return std::nullopt;
    return eventTypeLabel(*info->lastEventType) + QStringLiteral(" · ") + shortDate(*info->lastEventAt);
}

QLabel* pendingMark() {
    auto* mark = new QLabel;
    mark->setObjectName(QStringLiteral("pending-mark"));
    // The theme colour is drawn into the pixmap, so a mark keeps its old colour after a theme
    // change until the rows are built again.
    mark->setPixmap(linePixmap(LineIcon::cloudUpload, ThemeController::current().onSurfaceVariant, 16));
    mark->setFixedSize(16, 16);
    mark->setToolTip(QStringLiteral("Ждёт отправки на сервер"));
    return mark;
}

// Gives the device id at the end of a row's path: "a/b/c" gives "c", and a top-level path without
// a slash is the id itself.
std::string lastSegment(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The menu order of the status and event chips; the first item clears the condition.
const std::vector<std::string> statusCodes = {"under_repair", "faulty", "limited", "serviceable", "unknown"};
// The menus put an extra "any" item before these codes and the status codes, so a menu index is
// one higher than the index here.
const std::vector<std::string> eventCodes = {"fault",         "repair",  "test",  "note",
                                             "status_change", "install", "remove"};
// Unlike the code lists, this one and the periods hold their "any" value as the first element, so
// a menu index can be used on them directly.
const std::vector<PlacementFilter> placements = {PlacementFilter::any, PlacementFilter::free,
                                                 PlacementFilter::installed, PlacementFilter::assembly};
const std::vector<EventPeriod> periods = {EventPeriod::any, EventPeriod::week, EventPeriod::month,
                                          EventPeriod::quarter, EventPeriod::year};

}  // namespace

// Explains a hit that the visible code does not: rows use the result for their line about the
// former code. An active code that contains the typed text is explanation enough, so it is tested
// first and ends with none.
std::optional<std::string> matchedRetiredCode(const DeviceSummary& summary, std::string_view query) {
    std::string needle = normalizeCode(query);
    if (needle.empty()) return std::nullopt;
    for (const DeviceIdentifier& identifier : summary.identifiers) {
        bool active = !identifier.validTo && !identifier.isSuperseded;
        if (active && identifier.codeNormalized.find(needle) != std::string::npos) return std::nullopt;
    }
    for (const DeviceIdentifier& identifier : summary.retiredCodes()) {
        if (identifier.codeNormalized.find(needle) != std::string::npos) return identifier.codeOriginal;
    }
    return std::nullopt;
}

struct SearchScreen::Answer {
    // The inputs changed before the job began; nothing was read.
    bool skipped = false;
    // Top-level devices, at most as many as the limit of the run.
    std::vector<DeviceSummary> rows;
    // All matches, which may exceed the rows read; the footer appears when it does.
    std::int64_t total = 0;
    // Facts by device id, for the top-level rows and the children of reopened compositions
    // together.
    std::map<std::string, RowInfo> infos;
    // Device ids with their freshly read children, for the paths that were open when the run
    // started.
    std::vector<std::pair<std::string, std::vector<ProjectTreeNode>>> children;
};

// Builds the page from top to bottom, then draws it empty and starts a search for the empty text.
// That order matters: rebuildChips, rebuildRows, updateStatus and run use the widgets made above
// them. sync may be null, and then no search follows a synchronisation.
SearchScreen::SearchScreen(AppDatabase& db, FileStore* fileStore, SyncStatus* sync, QWidget* parent)
    : QWidget(parent),
      db_(&db),
      fileStore_(fileStore),
      sync_(sync),
      filter_(std::make_shared<DeviceFilter>()),
      inputsGeneration_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    setObjectName(QStringLiteral("home"));
    const Theme& theme = ThemeController::current();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new AppBar;
    bar->setTitle(new BrandLogo(26));
    pendingButton_ = new BadgeButton(QString());
    pendingButton_->setObjectName(QStringLiteral("open-pending"));
    pendingButton_->setIcon(lineIcon(LineIcon::cloudUpload, theme.onSurface, 22));
    pendingButton_->setIconSize(QSize(22, 22));
    pendingButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    pendingButton_->setToolTip(QStringLiteral("Ожидает синхронизации"));
    bar->addAction(pendingButton_);
    auto* create = new QToolButton;
    create->setObjectName(QStringLiteral("open-new-device"));
    create->setIcon(lineIcon(LineIcon::plus, theme.onSurface, 22));
    create->setIconSize(QSize(22, 22));
    create->setAutoRaise(true);
    create->setMinimumSize(40, 36);
    create->setToolTip(QStringLiteral("Новый экземпляр"));
    connect(create, &QToolButton::clicked, this, &SearchScreen::createDevice);
    bar->addAction(create);
    layout->addWidget(bar);

    auto* top = new QWidget;
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(16, 8, 16, 4);
    topLayout->setSpacing(8);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QStringLiteral("Код или наименование, например 10.0007"));
    QAction* searchIcon =
        search_->addAction(lineIcon(LineIcon::search, theme.onSurfaceVariant), QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    // Searches on each change of the text with no delay; run itself makes the outdated jobs give
    // up.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { run(text); });
    topLayout->addWidget(search_);

    auto* chipsArea = new QScrollArea;
    chipsArea->setObjectName(QStringLiteral("filter-row"));
    chipsArea->setFrameShape(QFrame::NoFrame);
    chipsArea->setWidgetResizable(true);
    chipsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    chipsArea->setFixedHeight(50);
    QColor handle = theme.onSurfaceVariant;
    handle.setAlphaF(0.4f);
    chipsArea->setStyleSheet(
        QStringLiteral(
            "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
            "QScrollBar:horizontal { height: 6px; background: transparent; border: none; }"
            "QScrollBar::handle:horizontal { background: %1; border-radius: 3px; min-width: 40px; }"
            "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
            "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }")
            .arg(handle.name(QColor::HexArgb)));
    chips_ = chipsArea;
    topLayout->addWidget(chipsArea);

    auto* counter = new QHBoxLayout;
    count_ = new QLabel(QStringLiteral("Найдено: 0"));
    count_->setObjectName(QStringLiteral("result-count"));
    counter->addWidget(count_);
    counter->addStretch();
    auto* perPage = new QLabel(QStringLiteral("На странице: "));
    perPage->setProperty("role", QStringLiteral("hint"));
    counter->addWidget(perPage);
    pageSizeField_ = new QComboBox;
    pageSizeField_->setObjectName(QStringLiteral("page-size"));
    // The number is stored as item data too, so the handler reads it from there and does not
    // depend on the text shown.
    for (int size : {50, 100, 200, 500}) pageSizeField_->addItem(QString::number(size), size);
    pageSizeField_->setCurrentIndex(1);
    // This signal comes from the user's choice, not from setCurrentIndex, so the setup above
    // starts no search. The limit is reset by hand because run keeps it when text, flag and filter
    // are the same.
    connect(pageSizeField_, &QComboBox::activated, this, [this](int index) {
        pageSize_ = pageSizeField_->itemData(index).toInt();
        limit_ = pageSize_;
        run(query_);
    });
    counter->addWidget(pageSizeField_);
    topLayout->addLayout(counter);
    layout->addWidget(top);

    progress_ = new ProgressStrip;
    progress_->setObjectName(QStringLiteral("search-progress"));
    progress_->setFixedHeight(2);
    QSizePolicy keep = progress_->sizePolicy();
    // Keeps the two pixels of the strip reserved while it is hidden, so the list does not jump at
    // the start and end of each search.
    keep.setRetainSizeWhenHidden(true);
    progress_->setSizePolicy(keep);
    layout->addWidget(progress_);

    body_ = new QStackedWidget;
    waitPage_ = new QWidget;
    auto* waitLayout = new QVBoxLayout(waitPage_);
    auto* spinner = new Spinner(32, 3);
    spinner->setObjectName(QStringLiteral("search-spinner"));
    waitLayout->addWidget(spinner, 0, Qt::AlignCenter);
    body_->addWidget(waitPage_);

    messagePage_ = new QWidget;
    auto* messageLayout = new QVBoxLayout(messagePage_);
    messageLayout->setContentsMargins(32, 24, 32, 24);
    messageLayout->addSpacing(120);
    message_ = new QLabel;
    message_->setObjectName(QStringLiteral("empty-message"));
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    // Without an alignment flag the layout gives the wrapped text the height it needs.
    messageLayout->addWidget(message_);
    messageLayout->addSpacing(16);
    createFromQuery_ = new QPushButton(QStringLiteral("Создать экземпляр"));
    createFromQuery_->setObjectName(QStringLiteral("create-from-query"));
    createFromQuery_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; }")
            .arg(theme.secondaryContainer.name(), theme.onSecondaryContainer.name()));
    connect(createFromQuery_, &QPushButton::clicked, this, &SearchScreen::createDevice);
    messageLayout->addWidget(createFromQuery_, 0, Qt::AlignHCenter);
    messageLayout->addStretch(1);
    body_->addWidget(messagePage_);

    listPage_ = new QWidget;
    listPage_->setObjectName(QStringLiteral("result-list"));
    auto* listLayout = new QVBoxLayout(listPage_);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("table-header"));
    header_->setAutoFillBackground(true);
    listLayout->addWidget(header_);
    list_ = new QScrollArea;
    list_->setObjectName(QStringLiteral("result-scroll"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listLayout->addWidget(list_, 1);
    // The filter watches the page of the list rather than the whole screen, since the width the
    // rows really get decides between table and tiles.
    listPage_->installEventFilter(this);
    body_->addWidget(listPage_);
    layout->addWidget(body_, 1);

    {
        // These stretch factors, the margins of 16 and the spacing of 8 are repeated in tableRow
        // and must stay equal there, or the headings drift from their columns. They add up to 127:
        // at 900 pixels, margins and gaps take 88, and the name column gets 812 * 26 / 127, about
        // 166.
        static const std::pair<const char*, int> columns[] = {
            {"Название", 26},        {"Код", 12},       {"Серийный №", 12},        {"Тип", 15},
            {"Где установлена", 26}, {"Состояние", 14}, {"Последнее событие", 16}, {"Внутри", 6}};
        auto* headerLayout = new QHBoxLayout(header_);
        headerLayout->setContentsMargins(16, 8, 16, 8);
        headerLayout->setSpacing(8);
        for (const auto& [text, flex] : columns) {
            auto* cell = new ClampLabel(QString::fromUtf8(text), 1);
            QFont medium = cell->font();
            medium.setWeight(QFont::Medium);
            medium.setPointSizeF(medium.pointSizeF() * 0.92);
            cell->setFont(medium);
            cell->setColour(theme.onSurfaceVariant);
            headerLayout->addWidget(cell, flex);
        }
    }

    if (auto* controller = ThemeController::instance()) {
        // Icons are drawn in the colour of the theme they were made under, so they are made again
        // here. Chips and rows take their colours while being built and are therefore rebuilt
        // whole.
        connect(controller, &ThemeController::changed, this, [this, create, searchIcon]() {
            const Theme& shown = ThemeController::current();
            pendingButton_->setIcon(lineIcon(LineIcon::cloudUpload, shown.onSurface, 22));
            create->setIcon(lineIcon(LineIcon::plus, shown.onSurface, 22));
            searchIcon->setIcon(lineIcon(LineIcon::search, shown.onSurfaceVariant));
            rebuildChips();
            rebuildRows();
        });
    }
    rebuildChips();
    rebuildRows();
    updateStatus();
    // No last inputs exist yet, so this run counts as changed and starts with the first page.
    run(QString());
    if (sync_) connect(sync_, &SyncStatus::changed, this, &SearchScreen::onSyncChanged);
}

SearchScreen::~SearchScreen() = default;

// run copies the hook into each job, so a replacement takes effect with the next search and leaves
// the jobs already started with the old one.
void SearchScreen::setBeforeSearch(std::function<void(const std::string&)> hook) {
    beforeSearch_ = std::move(hook);
}

// Starts one search and applies its answer. With the same inputs as last time the open
// compositions stay and are read again; with other inputs they close and the list returns to one
// page. With more, the limit grows by a page and the list is read again from its start, so 100
// rows become 200.
void SearchScreen::run(const QString& text, bool more) {
    bool archived = archived_;
    std::shared_ptr<const DeviceFilter> filter = filter_;
    // Filters are compared by identity: setFilter makes a new object each time, so even an equal
    // filter counts as a change.
    bool same = lastQuery_ && *lastQuery_ == text && lastArchived_ && *lastArchived_ == archived &&
                lastFilter_ == filter;
    if (more) {
        limit_ += pageSize_;
    }
    // Raised only for new inputs. A repeat or a longer page leaves the running read of the same
    // inputs alone, as its answer is still worth showing.
    if (!same) inputsGeneration_->fetch_add(1);
    if (!more && !same) {
        limit_ = pageSize_;
        expanded_.clear();
        childrenOf_.clear();
    }
    lastQuery_ = text;
    lastArchived_ = archived;
    lastFilter_ = filter;
    std::int64_t limit = limit_;
    loading_ = true;
    // Must be stored before updateStatus, which builds its message from it, and before the job
    // ends, as stillCurrent compares against it.
    query_ = text;
    updateStatus();
    // The badge is counted again with each search, so it also follows the searches run after a
    // synchronisation or a new device.
    refreshPending();

    std::vector<std::string> open;
    // After a change of inputs the paths have been cleared, so there is nothing to reopen.
    // Otherwise the ids are copied in the order the paths were opened.
    if (same) {
        for (const std::string& path : expanded_) open.push_back(lastSegment(path));
    }
    // The job works on copies of everything it needs and does not capture the screen, whose fields
    // the user may change while it reads.
    AppDatabase* database = db_;
    std::string query = text.toStdString();
    auto hook = beforeSearch_;
    auto generation = inputsGeneration_;
    // Read after the counter was raised; an earlier value would make the job take itself for
    // outdated and skip.
    std::uint64_t ownGeneration = generation->load();
    // Tells whether the screen still shows the inputs this run was started with. The limit is left
    // out, so a shorter answer stays acceptable after more rows were asked for.
    auto stillCurrent = [this, text, archived, filter]() {
        return query_ == text && archived_ == archived && filter_ == filter;
    };
    runAsync(
        this,
        [database, query, limit, archived, filter, open, hook, generation, ownGeneration]() {
            Answer answer;
            // Typing fast queues runs; only the newest inputs are worth reading.
            if (generation->load() != ownGeneration) {
                answer.skipped = true;
                return answer;
            }
            // Comes after the generation test, so a run already overtaken does not call the hook,
            // and before the first query, so the reads see what it did.
            if (hook) hook(query);
            // A run of other inputs started since: the reads stop at once, a statement half-way included.
            const auto superseded = [generation, ownGeneration] {
                return generation->load() != ownGeneration;
            };
            try {
                database->connection().stoppable(superseded, [&] {
                    DeviceQueries devices(*database);
                    answer.rows = devices.search(query, limit, archived, *filter);

                    // Only a full page needs the count.
                    answer.total = std::int64_t(answer.rows.size()) < limit
                                       ? std::int64_t(answer.rows.size())
                                       : devices.countMatching(query, archived, *filter);
                    // The facts of all top-level rows are loaded with one call instead of one per
                    // row.
                    std::vector<std::string> ids;
                    for (const DeviceSummary& row : answer.rows) ids.push_back(row.device.id);
                    RowInfoQueries infos(*database);
                    answer.infos = infos.load(ids);
                    ProjectQueries projects(*database);
                    for (const std::string& id : open) {
                        // Each open composition is read on its own level only. Its children's
                        // facts go into the common map, where they overwrite those of a top-level
                        // row with the same id.
                        auto children = projects.children(id);
                        std::vector<std::string> childIds;
                        for (const ProjectTreeNode& child : children)
                            childIds.push_back(child.summary.device.id);
                        for (auto& [childId, info] : infos.load(childIds))
                            answer.infos[childId] = std::move(info);
                        answer.children.emplace_back(id, std::move(children));
                    }
                });
            } catch (const ReadAbandoned&) {
                // The reads may have stopped half-way, so what they gathered is thrown away and
                // only the mark of a skipped run is returned.
                answer = Answer{};
                answer.skipped = true;
            }
            return answer;
        },
        [this](Answer answer) {
            // A later run of these same inputs is on its way.
            if (answer.skipped) return;
            // New children go in first, so that the loop below looks for the facts of the children
            // that will really be shown.
            for (auto& [id, children] : answer.children) childrenOf_[id] = std::move(children);
            // A composition opened while this run was reading is not in the answer: its children keep the
            // facts its own load brought.
            for (const std::string& path : expanded_) {
                auto children = childrenOf_.find(lastSegment(path));
                if (children == childrenOf_.end()) continue;
                for (const ProjectTreeNode& child : children->second) {
                    const std::string& childId = child.summary.device.id;
                    auto known = infos_.find(childId);
                    // Only facts missing from the answer are carried over; where it has newer
                    // ones, those win. They are moved out of the old map, which is replaced right
                    // after the loop.
                    if (known != infos_.end() && !answer.infos.count(childId))
                        answer.infos.emplace(childId, std::move(known->second));
                }
            }
            infos_ = std::move(answer.infos);
            results_ = std::move(answer.rows);
            total_ = answer.total;
            loading_ = false;
            failure_.reset();
            // Rows come before the status, because updateStatus looks for the "show more" button
            // inside the content that rebuildRows has just put in. The signal follows last, when
            // the widgets already match the data.
            rebuildRows();
            updateStatus();
            Q_EMIT applied();
            buildDerivedOnce();
        },
        AsyncFailure{[this]() {
                         loading_ = false;
                         updateStatus();
                     },
                     [this](std::exception_ptr error) {
                         // The old rows are not cleared, so with results on screen the list stays
                         // and the message is not seen; without rows it fills the body. The text
                         // remains stored until a search succeeds.
                         failure_ = QStringLiteral("Поиск не выполнен: ") + FailureReporter::messageOf(error);
                         updateStatus();
                         return false;
                     }},
        stillCurrent);
}

void SearchScreen::buildDerivedOnce() {
    if (derivedBuilt_) return;
    // Set before the job starts, so an answer arriving during the build does not start a second
    // one. Nothing clears it, so a failed build is not repeated by this screen.
    derivedBuilt_ = true;
    // The derived tables take a second or two on a large register: built once, after the first answer, so
    // that the first search never waits for them. Until then the same answers come from the plain forms.
    // Each table under a hold of its own, so that a keystroke meanwhile waits for one build at most.
    AppDatabase* database = db_;
    runAsync(
        this,
        [database] {
            DerivedTables& derived = database->derived();
            database->connection().hold([&] { derived.buildSearchTables(); });
            database->connection().hold([&] { derived.buildLatestEvent(); });
            database->connection().hold([&] { derived.ensureClosure(); });
        },
        [] {}, AsyncFailure{{}, [](std::exception_ptr) { return true; }});
}

// Counts the unsent changes and the open integrity issues in a job of its own, so the search
// answer does not depend on it.
void SearchScreen::refreshPending() {
    AppDatabase* database = db_;
    runAsync(
        this,
        [database]() {
            std::int64_t pending = std::int64_t(PendingQueries(*database).count());
            std::int64_t issues = IntegrityGuard(*database).openIssueCount();
            return std::pair(pending, issues);
        },
        [this](std::pair<std::int64_t, std::int64_t> counts) {
            pendingCount_ = counts.first;
            openIssues_ = counts.second;
            // The badge takes an int, so the count is capped before the conversion: 250000 is
            // passed as 100000, while pendingCount_ keeps the full value.
            pendingButton_->setCount(int(std::min<std::int64_t>(pendingCount_, 100000)));
        },
        // A failing count leaves the badge as it was.
        AsyncFailure{{}, [](std::exception_ptr) { return true; }});
}

// Each filter change made by the chips and sheets ends here. The filter is replaced, not edited,
// since running jobs share the old object and run detects the change by its address.
void SearchScreen::setFilter(DeviceFilter filter) {
    filter_ = std::make_shared<const DeviceFilter>(std::move(filter));
    rebuildChips();
    run(query_);
}

void SearchScreen::onSyncChanged() {
    bool busy = sync_ && sync_->busy();
    // Searches at the moment a synchronisation ends: for the states busy, busy, idle, only the
    // third call does so. The previous state must be compared before it is overwritten below.
    if (lastSyncRunning_ && !busy) run(query_);
    lastSyncRunning_ = busy;
}

// Closing takes effect at once, as it needs no data. Opening first reads the children and marks
// the path open when they arrive, so a row does not appear open and empty in the meantime.
void SearchScreen::toggle(const std::string& path) {
    auto open = std::find(expanded_.begin(), expanded_.end(), path);
    if (open != expanded_.end()) {
        expanded_.erase(open);
        rebuildRows();
        return;
    }
    AppDatabase* database = db_;
    std::string id = lastSegment(path);
    runAsync(
        this,
        [database, id]() {
            // The ids are gathered before the children are moved into the result, because the
            // facts are loaded by them.
            auto children = ProjectQueries(*database).children(id);
            std::vector<std::string> ids;
            for (const ProjectTreeNode& child : children) ids.push_back(child.summary.device.id);
            return std::pair(std::move(children), RowInfoQueries(*database).load(ids));
        },
        [this, id, path](std::pair<std::vector<ProjectTreeNode>, std::map<std::string, RowInfo>> loaded) {
            childrenOf_[id] = std::move(loaded.first);
            for (auto& [childId, info] : loaded.second) infos_[childId] = std::move(info);
            // Two quick taps on a closed row can start two reads; the test keeps the path from
            // being entered twice, in which case one closing tap would leave it open.
            if (std::find(expanded_.begin(), expanded_.end(), path) == expanded_.end())
                expanded_.push_back(path);
            rebuildRows();
        });
}

// Appends the device and, if its path is open and its children are loaded, the children below it
// in depth-first order. Openness is looked up by path and children by device id, so a device found
// in two places can be open in one and closed in the other.
void SearchScreen::addRows(std::vector<Entry>& rows, const DeviceSummary& summary, int depth,
                           const std::optional<std::string>& slot, const std::string& path) const {
    // The entry points at the summary inside results_ or childrenOf_ and is valid only until these
    // change, so rows are flattened anew for each rebuild.
    rows.push_back({&summary, depth, slot, path});
    if (depth >= maximumDepth) return;
    if (std::find(expanded_.begin(), expanded_.end(), path) == expanded_.end()) return;
    auto children = childrenOf_.find(summary.device.id);
    if (children == childrenOf_.end()) return;
    for (const ProjectTreeNode& child : children->second) {
        // The path carries the way down: a child "b" of the top-level device "a" gets "a/b", and
        // its own child "c" gets "a/b/c".
        addRows(rows, child.summary, depth + 1, child.slotLabel, path + "/" + child.summary.device.id);
    }
}

std::vector<SearchScreen::Entry> SearchScreen::flatRows() const {
    std::vector<Entry> rows;
    for (const DeviceSummary& summary : results_) addRows(rows, summary, 0, std::nullopt, summary.device.id);
    return rows;
}

// Makes the whole row of chips from the current filter, so texts and selection cannot lag behind
// it. The handlers read filter_ when clicked, not the filter the row was built from, and change
// only their own condition in a copy.
void SearchScreen::rebuildChips() {
    const Theme& theme = ThemeController::current();
    const DeviceFilter& filter = *filter_;
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);

    if (!filter.isEmpty()) {
        auto* reset = new Chip(Chip::Kind::action, QStringLiteral("Сбросить"));
        reset->setObjectName(QStringLiteral("filter-reset"));
        reset->setIcon(lineIcon(LineIcon::filterOff, theme.onSurface));
        connect(reset, &Chip::clicked, this, [this]() { setFilter(DeviceFilter()); });
        layout->addWidget(reset);
    }

    auto* archived = new Chip(Chip::Kind::filter, QStringLiteral("Архивные"));
    archived->setObjectName(QStringLiteral("filter-archived"));
    // The state is set before the signal is connected, so restoring the check mark does not start
    // a search.
    archived->setChecked(archived_);
    connect(archived, &Chip::toggled, this, [this](bool checked) {
        archived_ = checked;
        run(query_);
    });
    layout->addWidget(archived);

    // A type name and "no type" are one condition with one chip. If both were set, the text for
    // "no type" would win.
    bool typeSet = filter.typeName || filter.noType;
    QString typeText = filter.noType     ? QStringLiteral("Без типа")
                       : filter.typeName ? qs(*filter.typeName)
                                         : QStringLiteral("Тип");
    auto* type = new Chip(typeSet ? Chip::Kind::input : Chip::Kind::action, typeText);
    type->setObjectName(QStringLiteral("filter-type"));
    type->setMaximumTextWidth(chipTextWidth);
    if (typeSet) {
        type->setSelected(true);
        connect(type, &Chip::removeRequested, this, [this]() {
            DeviceFilter::Changes changes;
            changes.typeName = std::nullopt;
            changes.noType = false;
            setFilter(filter_->copyWith(changes));
        });
    } else {
        type->setIcon(lineIcon(LineIcon::category, theme.onSurface));
    }
    connect(type, &Chip::clicked, this, &SearchScreen::pickType);
    layout->addWidget(type);

    // Builds a chip that opens a menu. Its callback receives the index in items, so the order of
    // the items must match the list the caller looks the index up in.
    auto menuChip = [&](const QString& key, const QString& text, const QStringList& items, bool active,
                        std::function<void(int)> picked) {
        auto* chip = new Chip(Chip::Kind::menu, text);
        chip->setObjectName(key);
        chip->setChoices(items);
        chip->setSelected(active);
        chip->setMaximumTextWidth(chipTextWidth);
        // The chip's own text says what is chosen; its chosen index stays empty.
        connect(chip, &Chip::picked, this, [chip, picked](int index) {
            // Done before the callback, because that leads to setFilter, which takes this chip out
            // together with the whole row.
            chip->setChosen(-1);
            picked(index);
        });
        layout->addWidget(chip);
    };

    QStringList placementItems;
    // The labels follow the order of placements, with "any" at index 0, so the handler looks the
    // value up without an offset.
    for (PlacementFilter value : placements) placementItems << QString::fromUtf8(placementFilterLabel(value));
    menuChip(QStringLiteral("filter-placement"),
             filter.placement == PlacementFilter::any
                 ? QStringLiteral("Положение")
                 : QString::fromUtf8(placementFilterLabel(filter.placement)),
             placementItems, filter.placement != PlacementFilter::any, [this](int index) {
                 DeviceFilter::Changes changes;
                 changes.placement = placements.at(std::size_t(index));
                 setFilter(filter_->copyWith(changes));
             });

    // A chosen node and "outside projects" share this chip, the node coming first in its text.
    // Removing the chip resets both.
    bool locationSet = filter.node || filter.project != ProjectFilter::any;
    QString locationText = filter.node                                  ? qs(filter.node->title)
                           : filter.project == ProjectFilter::noProject ? QStringLiteral("Вне проектов")
                                                                        : QStringLiteral("Расположение");
    auto* location = new Chip(locationSet ? Chip::Kind::input : Chip::Kind::action, locationText);
    location->setObjectName(QStringLiteral("filter-location"));
    location->setMaximumTextWidth(chipTextWidth);
    if (locationSet) {
        location->setSelected(true);
        connect(location, &Chip::removeRequested, this, [this]() {
            DeviceFilter::Changes changes;
            changes.node = std::nullopt;
            changes.project = ProjectFilter::any;
            setFilter(filter_->copyWith(changes));
        });
    } else {
        location->setIcon(lineIcon(LineIcon::tree, theme.onSurface));
    }
    connect(location, &Chip::clicked, this, &SearchScreen::pickLocation);
    layout->addWidget(location);

    QStringList statusItems{QStringLiteral("Любое состояние")};
    // "Any state" already stands at index 0, so the codes begin at 1: choosing item 3 looks up
    // statusCodes at 2, which is "limited". Item 0 is turned into an empty condition before the
    // lookup, or the index would become negative.
    for (const std::string& code : statusCodes) statusItems << qs(technicalStatusLabel(code));
    menuChip(QStringLiteral("filter-status"),
             filter.technicalStatus ? qs(technicalStatusLabel(*filter.technicalStatus))
                                    : QStringLiteral("Состояние"),
             statusItems, filter.technicalStatus.has_value(), [this](int index) {
                 DeviceFilter::Changes changes;
                 changes.technicalStatus = index == 0 ? std::optional<std::string>()
                                                      : std::optional(statusCodes.at(std::size_t(index - 1)));
                 setFilter(filter_->copyWith(changes));
             });

    QStringList eventItems{QStringLiteral("Любое событие")};
    // The same shift as for the states: item 1 is eventCodes at 0, "fault", and item 0 clears the
    // condition.
    for (const std::string& code : eventCodes) eventItems << eventTypeLabel(code);
    menuChip(QStringLiteral("filter-event"),
             filter.lastEventType ? QStringLiteral("Последнее: ") + eventTypeLabel(*filter.lastEventType)
                                  : QStringLiteral("Последнее событие"),
             eventItems, filter.lastEventType.has_value(), [this](int index) {
                 DeviceFilter::Changes changes;
                 changes.lastEventType = index == 0 ? std::optional<std::string>()
                                                    : std::optional(eventCodes.at(std::size_t(index - 1)));
                 setFilter(filter_->copyWith(changes));
             });

    QStringList periodItems;
    // The periods contain "any" themselves, so there is no shift. The chip also shows the label of
    // that value when nothing is chosen, where the other menu chips have a heading of their own.
    for (EventPeriod value : periods) periodItems << QString::fromUtf8(eventPeriodLabel(value));
    menuChip(QStringLiteral("filter-event-period"),
             QString::fromUtf8(eventPeriodLabel(filter.lastEventPeriod)), periodItems,
             filter.lastEventPeriod != EventPeriod::any, [this](int index) {
                 DeviceFilter::Changes changes;
                 changes.lastEventPeriod = periods.at(std::size_t(index));
                 setFilter(filter_->copyWith(changes));
             });
    layout->addStretch();

    auto* area = static_cast<QScrollArea*>(chips_);
    // The chip that asked for the change may still be inside its own signal.
    if (QWidget* old = area->takeWidget()) old->deleteLater();
    // setWidget deletes the widget it replaces at once, which is why the old row was taken out
    // first and left to be deleted later.
    area->setWidget(holder);
}

// Brings the counter, the progress strip and the page of the body in line with the state, without
// touching the rows. Shown results come first, then the spinner, then the message, so a search
// over an existing list leaves it visible and a first one shows the spinner.
void SearchScreen::updateStatus() {
    count_->setText(QStringLiteral("Найдено: ") + QString::number(total_));
    progress_->setVisible(loading_);
    // The button is part of the list's content and goes with it at each rebuild, so it is looked
    // up by name instead of being kept as a pointer. There is no content before the first rebuild
    // and no button when all matches are shown.
    if (auto* more =
            list_->widget() ? list_->widget()->findChild<QPushButton*>(QStringLiteral("show-more")) : nullptr)
        more->setEnabled(!loading_);
    if (!results_.empty()) {
        body_->setCurrentWidget(listPage_);
        return;
    }
    if (loading_) {
        body_->setCurrentWidget(waitPage_);
        return;
    }
    QString text;
    // A failure outranks the other texts, because an empty list then does not mean that nothing
    // matched. After it the wording depends on the filter, the archive flag and whether text was
    // typed.
    if (failure_) {
        text = *failure_;
    } else if (filter_->isEmpty()) {
        if (archived_) {
            text = query_.isEmpty() ? QStringLiteral("В архиве пока ничего нет.")
                                    : QStringLiteral("В архиве ничего не найдено по запросу «") + query_ +
                                          QStringLiteral("».");
        } else {
            text = query_.isEmpty()
                       ? QStringLiteral("Локальная база пуста — загрузите выгрузку сервера.")
                       : QStringLiteral("Ничего не найдено по запросу «") + query_ + QStringLiteral("».");
        }
    } else {
        text = QStringLiteral("Ничего не найдено с выбранными фильтрами");
        if (!query_.isEmpty()) text += QStringLiteral(" по запросу «") + query_ + QStringLiteral("»");
        text += QStringLiteral(". Поиск по тексту идёт по всем карточкам: сбросьте фильтры.");
    }
    message_->setText(text);
    // Offered when a typed text found nothing outside the archive, as createDevice hands that text
    // to the new page. After a failure it is hidden, since the device may well exist.
    createFromQuery_->setVisible(!failure_ && !query_.isEmpty() && !archived_);
    body_->setCurrentWidget(messagePage_);
}

// Rebuilds the rows only when the width crosses the threshold, so dragging from 950 to 1200 pixels
// costs nothing here. The event is passed on, so the page still lays itself out.
bool SearchScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == listPage_ && event->type() == QEvent::Resize) {
        bool wide = static_cast<QResizeEvent*>(event)->size().width() >= tableWidth;
        if (wide != wide_) {
            wide_ = wide;
            rebuildRows();
        }
    }
    return QWidget::eventFilter(watched, event);
}

QWidget* SearchScreen::expandControl(const Entry& entry, int size) {
    auto info = infos_.find(entry.summary->device.id);
    bool hasChildren = info != infos_.end() && info->second.insideCount > 0;
    if (!hasChildren) {
        auto* empty = new QWidget;
        // Without children an empty widget of the same width takes the button's place, so the
        // names in the table line up whether or not a row can unfold.
        empty->setFixedWidth(size);
        return empty;
    }
    bool open = std::find(expanded_.begin(), expanded_.end(), entry.path) != expanded_.end();
    auto* button = new QToolButton;
    // Named by path, not by id, because the same device may be listed at several places and each
    // has its own button.
    button->setObjectName(QStringLiteral("expand-") + qs(entry.path));
    button->setFixedSize(size, size);
    button->setAutoRaise(true);
    button->setIcon(lineIcon(open ? LineIcon::minus : LineIcon::plus, ThemeController::current().onSurface));
    button->setIconSize(QSize(20, 20));
    button->setStyleSheet(QStringLiteral("QToolButton { padding: 0; }"));
    button->setToolTip(open ? QStringLiteral("Свернуть состав") : QStringLiteral("Показать состав"));
    // Copied because the entry belongs to a list that is gone once rebuildRows returns, long
    // before the click.
    std::string path = entry.path;
    connect(button, &QToolButton::clicked, this, [this, path]() { toggle(path); });
    return button;
}

// Builds one row of the wide layout. The cells must be added in the order and with the stretch
// factors of the heading. Facts may be missing for a device, so each use of info tests it first.
QWidget* SearchScreen::tableRow(const Entry& entry) {
    const Theme& theme = ThemeController::current();
    const DeviceSummary& summary = *entry.summary;
    auto infoIt = infos_.find(summary.device.id);
    const RowInfo* info = infoIt == infos_.end() ? nullptr : &infoIt->second;
    auto* row = new TapRow;
    row->setObjectName(QStringLiteral("row-") + qs(entry.path));
    if (entry.depth > 0) row->setFill(theme.surfaceContainerLow);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 6, 16, 6);
    layout->setSpacing(8);

    // A missing value becomes a muted dash, so the cell still holds its column. The label is
    // returned so that callers can name it.
    auto cell = [&](const std::optional<QString>& text, int flex) {
        auto* label = new ClampLabel(text.value_or(QStringLiteral("—")), 2);
        if (!text) label->setColour(theme.onSurfaceVariant);
        layout->addWidget(label, flex, Qt::AlignTop);
        return label;
    };

    auto* nameCell = new QWidget;
    // The cell ignores its hint as the plain labels do; otherwise a long name would widen the
    // first column in this row alone.
    QSizePolicy nameCellPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    nameCellPolicy.setHeightForWidth(true);
    nameCell->setSizePolicy(nameCellPolicy);
    auto* nameLayout = new QHBoxLayout(nameCell);
    // The indent of 20 pixels a level lies inside the name cell: at depth 3 the name starts 60
    // pixels further in, while the other columns stay in line.
    nameLayout->setContentsMargins(entry.depth * 20, 0, 0, 0);
    nameLayout->setSpacing(0);
    nameLayout->addWidget(expandControl(entry, 28), 0, Qt::AlignTop);
    nameLayout->addSpacing(4);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    auto* name = new ClampLabel(qs(summary.device.displayName), 2);
    name->setObjectName(QStringLiteral("row-name"));
    names->addWidget(name);
    if (entry.slotLabel && !entry.slotLabel->empty()) {
        auto* slot = new ClampLabel(QStringLiteral("позиция ") + qs(*entry.slotLabel), 1);
        slot->setSmall();
        slot->setColour(theme.onSurfaceVariant);
        names->addWidget(slot);
    }
    nameLayout->addLayout(names, 1);
    if (info && info->pending) {
        nameLayout->addSpacing(6);
        nameLayout->addWidget(pendingMark(), 0, Qt::AlignTop);
    }
    layout->addWidget(nameCell, 26, Qt::AlignTop);

    auto code = summary.primaryCode();
    auto retired = matchedRetiredCode(summary, query_.toStdString());
    // When a former code explains the hit, it is shown under the current one; without that line
    // the row would seem not to match the typed text. A device may have no current code, and then
    // a dash stands above it.
    if (retired) {
        auto* codeCell = new QWidget;
        QSizePolicy codePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        codeCell->setSizePolicy(codePolicy);
        auto* codeLayout = new QVBoxLayout(codeCell);
        codeLayout->setContentsMargins(0, 0, 0, 0);
        codeLayout->setSpacing(0);
        auto* primary = new ClampLabel(code ? qs(code->codeOriginal) : QStringLiteral("—"), 2);
        if (!code) primary->setColour(theme.onSurfaceVariant);
        codeLayout->addWidget(primary);
        auto* old = new ClampLabel(QStringLiteral("прежний код ") + qs(*retired), 2);
        old->setObjectName(QStringLiteral("row-retired"));
        old->setSmall();
        codeLayout->addWidget(old);
        layout->addWidget(codeCell, 12, Qt::AlignTop);
    } else {
        cell(code ? std::optional(qs(code->codeOriginal)) : std::nullopt, 12);
    }
    auto serial = serialOf(summary);
    cell(serial ? std::optional(qs(*serial)) : std::nullopt, 12);
    cell(summary.typeName ? std::optional(qs(*summary.typeName)) : std::nullopt, 15);
    cell(info && info->path ? std::optional(qs(*info->path)) : std::nullopt, 26)
        ->setObjectName(QStringLiteral("row-path-") + qs(summary.device.id));
    QWidget* status = statusMark(summary.device.technicalStatus, false);
    // Here the mark has to fill a column of the table, so its width is left to the stretch factor
    // of 14.
    QSizePolicy statusPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    statusPolicy.setHeightForWidth(true);
    status->setSizePolicy(statusPolicy);
    layout->addWidget(status, 14, Qt::AlignTop);
    cell(lastEventText(info), 16);
    // A count of zero is shown as a dash, like missing facts.
    cell(info && info->insideCount != 0 ? std::optional(QString::number(info->insideCount)) : std::nullopt, 6)
        ->setObjectName(QStringLiteral("row-inside"));
    // The id is copied into the handler, as the summary belongs to results that the next answer
    // replaces.
    QString id = qs(summary.device.id);
    connect(row, &TapRow::tapped, this, [this, id]() { Q_EMIT deviceActivated(id); });
    return row;
}

// Builds one row of the narrow layout: the same device and facts as tableRow, but stacked in
// lines, with the status and the last event at the right edge. It has no columns to keep in line,
// so the indent moves the whole row and missing type or code is left out instead of dashed.
QWidget* SearchScreen::tile(const Entry& entry) {
    const Theme& theme = ThemeController::current();
    const DeviceSummary& summary = *entry.summary;
    auto infoIt = infos_.find(summary.device.id);
    const RowInfo* info = infoIt == infos_.end() ? nullptr : &infoIt->second;
    auto* row = new TapRow;
    row->setObjectName(QStringLiteral("row-") + qs(entry.path));
    if (entry.depth > 0) row->setFill(theme.surfaceContainerLow);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16 + entry.depth * 20, 8, 16, 8);
    layout->setSpacing(12);
    // The test matches the one in expandControl, so the empty placeholder is not used here and
    // rows without children start at the margin.
    if (info && info->insideCount > 0) layout->addWidget(expandControl(entry, 36), 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    auto* name = new ClampLabel(qs(summary.device.displayName), 2);
    name->setObjectName(QStringLiteral("row-name"));
    QFont titleFont = name->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.05);
    name->setFont(titleFont);
    // Gives the name back its own width, so the pending mark follows right after it and the
    // stretch takes the rest of the line.
    QSizePolicy namePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    namePolicy.setHeightForWidth(true);
    name->setSizePolicy(namePolicy);
    titleLine->addWidget(name);
    if (info && info->pending) titleLine->addWidget(pendingMark(), 0, Qt::AlignTop);
    titleLine->addStretch();
    texts->addLayout(titleLine);

    // The line is shown as rich text, so each piece is escaped before joining; a name containing
    // "<" would otherwise be read as markup. The only markup is the colour added below.
    QStringList parts;
    if (summary.typeName) parts << qs(*summary.typeName).toHtmlEscaped();
    if (auto code = summary.primaryCode()) parts << qs(code->codeOriginal).toHtmlEscaped();
    if (auto retired = matchedRetiredCode(summary, query_.toStdString())) {
        parts << (QStringLiteral("прежний код ") + qs(*retired)).toHtmlEscaped();
    }
    const Device& device = summary.device;
    QString made = formatPartialDate(
        device.manufacturedYear ? std::optional<int>(int(*device.manufacturedYear)) : std::nullopt,
        device.manufacturedMonth ? std::optional<int>(int(*device.manufacturedMonth)) : std::nullopt,
        device.manufacturedDay ? std::optional<int>(int(*device.manufacturedDay)) : std::nullopt,
        device.manufacturedDateIsEstimated, QStringLiteral("дата изготовления неизвестна"));
    // A date counts as doubtful when it is marked as estimated or lacks its day: May 2019 is
    // coloured, and so is a wholly unknown date.
    bool doubtful = device.manufacturedDateIsEstimated || !device.manufacturedDay;
    parts << (doubtful ? QStringLiteral("<span style=\"color:%1\">%2</span>")
                             .arg(doubtfulDateColor().name(), made.toHtmlEscaped())
                       : made.toHtmlEscaped());
    auto* first = new QLabel(parts.join(QStringLiteral(" · ")));
    first->setObjectName(QStringLiteral("row-line-") + qs(device.id));
    first->setTextFormat(Qt::RichText);
    first->setWordWrap(true);
    QFont small = first->font();
    small.setPointSizeF(small.pointSizeF() * 0.88);
    first->setFont(small);
    first->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(first);

    // The slot stands before the place, and only rows inside a composition carry one. A device
    // without a path says that it is installed nowhere, in the muted colour.
    QStringList placeParts;
    if (entry.slotLabel && !entry.slotLabel->empty())
        placeParts << QStringLiteral("позиция ") + qs(*entry.slotLabel);
    bool hasPath = info && info->path;
    placeParts << (hasPath ? qs(*info->path) : QStringLiteral("нигде не установлена"));
    auto* place = new ClampLabel(placeParts.join(QStringLiteral(" · ")), 2);
    place->setObjectName(QStringLiteral("row-path-") + qs(device.id));
    place->setSmall();
    if (!hasPath) place->setColour(theme.onSurfaceVariant);
    texts->addWidget(place);
    layout->addLayout(texts, 1);

    auto* trailing = new QWidget;
    // A fixed width keeps the right-hand texts of all tiles under each other, whatever the length
    // of the status and the event.
    trailing->setFixedWidth(140);
    auto* trailingLayout = new QVBoxLayout(trailing);
    trailingLayout->setContentsMargins(0, 0, 0, 0);
    trailingLayout->setSpacing(2);
    trailingLayout->addWidget(statusMark(device.technicalStatus, true), 0, Qt::AlignRight);
    if (auto last = lastEventText(info)) {
        auto* lastLabel = new ClampLabel(*last, 2);
        lastLabel->setSmall();
        lastLabel->setColour(theme.onSurfaceVariant);
        lastLabel->setAlignment(Qt::AlignRight);
        trailingLayout->addWidget(lastLabel);
    }
    trailingLayout->addStretch();
    layout->addWidget(trailing, 0, Qt::AlignTop);
    QString id = qs(device.id);
    connect(row, &TapRow::tapped, this, [this, id]() { Q_EMIT deviceActivated(id); });
    return row;
}

QWidget* SearchScreen::footer() {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("results-footer"));
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(16, 12, 16, 16);
    layout->setSpacing(16);
    auto* shown = new QLabel(QStringLiteral("Показано %1 из %2.").arg(results_.size()).arg(total_));
    shown->setObjectName(QStringLiteral("shown-count"));
    shown->setProperty("role", QStringLiteral("hint"));
    layout->addWidget(shown);
    // With 230 matches and pages of 100, the button offers 100 after the first page and 30 after
    // the second. rebuildRows adds the footer only when more matches exist than rows, so the
    // number is at least 1.
    std::int64_t more = std::min<std::int64_t>(total_ - std::int64_t(results_.size()), pageSize_);
    auto* button = new QPushButton(QStringLiteral("Показать ещё ") + QString::number(more));
    button->setObjectName(QStringLiteral("show-more"));
    button->setEnabled(!loading_);
    // Passes the text unchanged, so run sees the same inputs, lengthens the list and keeps the
    // open compositions.
    connect(button, &QPushButton::clicked, this, [this]() { run(query_, true); });
    layout->addWidget(button);
    layout->addStretch();
    return box;
}

// Replaces the whole content of the list with widgets for the flattened rows, as a table or as
// tiles. Called after each answer, each opening or closing, a theme change and a change of layout,
// so it must depend on nothing but the current state.
void SearchScreen::rebuildRows() {
    const Theme& theme = ThemeController::current();
    QPalette headerPalette = header_->palette();
    headerPalette.setColor(QPalette::Window, theme.surfaceContainerHighest);
    header_->setPalette(headerPalette);
    header_->setVisible(wide_);
    // Read before the old content is taken out, which resets the range of the bar, and set again
    // at the end, so that opening a composition does not throw the user back to the top.
    int scrolled = list_->verticalScrollBar()->value();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("result-rows"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const Entry& entry : flatRows()) {
        layout->addWidget(wide_ ? tableRow(entry) : tile(entry));
        layout->addWidget(new Divider);
    }
    if (total_ > std::int64_t(results_.size())) layout->addWidget(footer());
    layout->addStretch();
    // The call may come from the click of an expand button inside this content, so the old widgets
    // must live until that handler has returned.
    if (QWidget* old = list_->takeWidget()) old->deleteLater();
    list_->setWidget(content);
    list_->verticalScrollBar()->setValue(scrolled);
}

// Opens a sheet with the device types and a field that narrows them. The sheet appears before the
// types are read and is filled when they arrive; the choice comes back as a map with the fields
// "noType" and "typeName".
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
    // Shared, because the list is filled by callbacks that run after this method has returned.
    auto choices = std::make_shared<std::vector<TypeChoice>>();
    std::optional<std::string> current = filter_->typeName;

    // Rebuilds the rows from the loaded types and the typed text. It runs once before the types
    // are there, again for each change of the text, and once more when they arrive, so the order
    // of typing and loading does not matter.
    auto fill = [area, field, choices, current, sheet]() {
        const Theme& shown = ThemeController::current();
        auto* list = new QWidget;
        auto* rows = new QVBoxLayout(list);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(0);
        auto addRow = [&](const QString& key, const QString& text, std::optional<std::int64_t> count,
                          bool highlighted, QVariant result) {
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
            QObject::connect(row, &TapRow::tapped, sheet, [sheet, result]() { sheet->finish(result); });
            rows->addWidget(row);
        };
        // Added ahead of the loop and not subject to the typed text, so it can be chosen even
        // while the types are loading.
        addRow(QStringLiteral("type-none"), QStringLiteral("Без типа"), std::nullopt, false,
               QVariantMap{{QStringLiteral("noType"), true}});
        std::string typed = normalizeName(field->text().toStdString());
        int matching = 0;
        for (const TypeChoice& choice : *choices) {
            // Both names are normalised before the comparison, and a match anywhere in the name is
            // enough. An empty field lets all types through.
            if (!typed.empty() && normalizeName(choice.name).find(typed) == std::string::npos) continue;
            ++matching;
            addRow(QStringLiteral("type-") + qs(choice.name), qs(choice.name), choice.count,
                   current == choice.name,
                   QVariantMap{{QStringLiteral("noType"), false},
                               {QStringLiteral("typeName"), qs(choice.name)}});
        }
        // The notice needs loaded types: while the list is still empty, it would claim that a type
        // does not exist before anything was read.
        if (!choices->empty() && matching == 0) {
            auto* none = new QLabel(QStringLiteral("Такого типа нет"));
            none->setObjectName(QStringLiteral("type-no-match"));
            none->setProperty("role", QStringLiteral("hint"));
            none->setContentsMargins(12, 10, 12, 10);
            rows->addWidget(none);
        }
        rows->addStretch();
        if (QWidget* old = area->takeWidget()) old->deleteLater();
        area->setWidget(list);
    };
    fill();
    connect(field, &QLineEdit::textChanged, content, fill);
    AppDatabase* database = db_;
    // Tied to the sheet's content instead of the screen, because the answer fills widgets inside
    // that sheet.
    runAsync(
        content, [database]() { return DeviceQueries(*database).typeChoices(); },
        [choices, fill](std::vector<TypeChoice> answer) {
            *choices = std::move(answer);
            fill();
        },
        // The list stays empty when the choices cannot be read.
        AsyncFailure{{}, [](std::exception_ptr) { return true; }});

    // The sheet may report back after the screen is gone, so the callback holds a pointer that
    // turns null with it.
    QPointer<SearchScreen> guard(this);
    sheet->open([guard](const QVariant& result) {
        // An invalid result carries no choice, and the filter stays as it is.
        if (!guard || !result.isValid()) return;
        QVariantMap pick = result.toMap();
        DeviceFilter::Changes changes;
        // Both fields are written for either choice, so picking a type lifts "no type" and the
        // reverse.
        changes.noType = pick.value(QStringLiteral("noType")).toBool();
        changes.typeName =
            pick.contains(QStringLiteral("typeName"))
                ? std::optional(pick.value(QStringLiteral("typeName")).toString().toStdString())
                : std::nullopt;
        guard->setFilter(guard->filter_->copyWith(changes));
    });
    field->setFocus();
}

// Opens a sheet with the tree of nodes. The tree gets the current filter and the archive flag, on
// which its counts depend. The picked entry travels through a shared variable, and the sheet's own
// result only says that something was picked.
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
    auto picked = std::make_shared<std::optional<TreeEntry>>();
    // The tree is made before the sheet that holds it; its pick closes the sheet.
    auto sheetOf = std::make_shared<QPointer<BottomSheet>>();
    auto* tree = new NodeTreeView(
        *db_,
        [picked, sheetOf](const TreeEntry& entry) {
            *picked = entry;
            if (*sheetOf) (*sheetOf)->finish(true);
        },
        *filter_, archived_, {}, QStringLiteral("Найти узел по коду или названию"), 360);
    layout->addWidget(tree);
    auto* sheet = new BottomSheet(this, QStringLiteral("Расположение"), content);
    *sheetOf = sheet;
    QPointer<SearchScreen> guard(this);
    sheet->open([guard, picked](const QVariant& result) {
        if (!guard || !result.isValid() || !*picked) return;
        const TreeEntry& entry = **picked;
        DeviceFilter::Changes changes;
        // The entry for devices outside projects is not a node, so it becomes a project condition
        // with the node cleared. Any other entry sets the node and lifts that condition, so the
        // two do not exclude each other's devices.
        if (entry.kind == EntryKind::outside) {
            changes.node = std::nullopt;
            changes.project = ProjectFilter::noProject;
        } else {
            changes.node = entry.ref();
            changes.project = ProjectFilter::any;
        }
        guard->setFilter(guard->filter_->copyWith(changes));
    });
}

// Searches the parents for the page stack that holds this screen; without one, as when the screen
// is used alone, the button does nothing. The typed text goes along to the new page.
void SearchScreen::createDevice() {
    PageStack* stack = nullptr;
    for (QWidget* up = parentWidget(); up && !stack; up = up->parentWidget())
        stack = qobject_cast<PageStack*>(up);
    if (!stack) return;
    QPointer<SearchScreen> guard(this);
    stack->push(new NewDeviceScreen(*db_, query_), [guard](const QVariant& result) {
        // The page can close without having made a device, and then the list is left as it is.
        if (!guard || !NewDeviceScreen::deviceOf(result)) return;
        // The device card is not built yet: the list is searched again so that it holds the device.
        guard->run(guard->query_);
    });
}

// The services keep the database and the file store; the screen gets plain pointers, so the
// services must outlive it. The database must already be open, as the constructor starts a search
// at once.
QWidget* makeSearchHome(Services& services, SyncStatus* sync) {
    return new SearchScreen(*services.db, services.fileStore.get(), sync);
}

}  // namespace norvane
