/*
 * Shows found devices in a list view, either as table rows or as tiles. SearchState holds the
 * rows; refresh passes their paths to the keyed model, and the delegate fetches a row back by
 * index, turns it into texts with searchRowTexts and paints it. SearchRowGeometry supplies the
 * rectangles for painting, clicks, tooltips and key lookup alike, so what is drawn and what reacts
 * move together. The view does not change the search state itself: it emits signals for more rows,
 * a toggled row or an opened device. The header gets its width from the viewport, which keeps its
 * titles above the cells.
 */
#include "ui/search/search_results.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <algorithm>

#include "domain/vocabulary.h"
#include "ui/kit/row_list.h"
#include "ui/kit/text.h"
#include "ui/shell/dates.h"
#include "ui/shell/icons.h"
#include "ui/shell/labels.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr int sideInset = 16;
constexpr int cellGap = 8;
constexpr int resultIndentPerLevel = 20;
constexpr int tableToggle = 28;
constexpr int tileToggle = 36;
constexpr int tileTrailing = 140;
// Relative widths, 127 in total. The order is that of columnTitles and of the cell numbers in
// paintTableRow, so moving a column means changing all three.
constexpr std::array<int, 8> columnFlex = {26, 12, 12, 15, 26, 14, 16, 6};
const std::array<const char*, 8> columnTitles = {
    "Название", "Код", "Серийный №", "Тип", "Где установлена", "Состояние", "Последнее событие", "Внутри"};

// The room a text needs on one line: its advance is rounded, and eliding to exactly that cut it short.
int roomFor(const QFontMetrics& metrics, const QString& text) { return metrics.horizontalAdvance(text) + 2; }

QFont smallFont(const QFont& base) { return typeFont(TypeRole::small, base); }

// Used for tiles, whose trailing column is only 140 wide: "limited" gets shorter words, other
// statuses keep their usual label.
QString shortStatus(const std::string& status) {
    if (status == "limited") return QStringLiteral("с ограничениями");
    return qs(technicalStatusLabel(status));
}

// Takes the first serial number still in force. One with an end date or marked as superseded is
// passed over, even when the device has no other.
std::optional<std::string> serialOf(const DeviceSummary& summary) {
    for (const DeviceIdentifier& identifier : summary.identifiers) {
        if (identifier.kind == "serial_number" && !identifier.validTo && !identifier.isSuperseded) {
            return identifier.codeOriginal;
        }
    }
    return std::nullopt;
}

// Needs both the type and the time of the event; with either missing, the table shows a dash and
// the tile leaves the text out.
std::optional<QString> lastEventText(const RowInfo* info) {
    if (!info || !info->lastEventType || !info->lastEventAt) return std::nullopt;
    return eventTypeLabel(*info->lastEventType) + QStringLiteral(" · ") + formatShortDate(*info->lastEventAt);
}

// Draws text wrapped into at most `lines` lines from the top of rect, the last cut with an ellipsis; returns
// the height used.
int drawClamped(QPainter* painter, const QRect& rect, const QString& text, int lines,
                Qt::Alignment alignment) {
    // The height of rect is not checked below: the line count alone limits how far down the text
    // goes.
    if (text.isEmpty() || rect.width() <= 0) return 0;
    const QFontMetrics metrics(painter->font());
    QTextLayout layout(text, painter->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int y = rect.top();
    int drawn = 0;
    while (drawn < lines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // Setting the width is what breaks the line, so textLength() has a meaning only after it.
        line.setLineWidth(rect.width());
        // The last permitted line takes the whole rest of the text and elides it, while earlier
        // lines take just their own part. With two lines, the first is drawn as wrapped and the
        // second is cut with an ellipsis if the remainder is too wide.
        QString part = drawn + 1 == lines
                           ? metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, rect.width())
                           : text.mid(line.textStart(), line.textLength()).trimmed();
        painter->drawText(QRect(rect.left(), y, rect.width(), metrics.lineSpacing()),
                          int(alignment | Qt::AlignVCenter), part);
        y += metrics.lineSpacing();
        ++drawn;
    }
    layout.endLayout();
    return y - rect.top();
}

void drawToggle(QPainter* painter, const QRect& box, bool expanded, const Theme& theme) {
    const QPixmap icon = linePixmap(expanded ? LineIcon::minus : LineIcon::plus, theme.onSurface, 20);
    // The + 1 makes up for QRect::center() rounding down on an even size: in a box 28 wide
    // starting at 0 the centre is 13, so the icon starts at 4 and leaves 4 on both sides.
    const QRect target(box.center().x() - 10 + 1, box.center().y() - 10 + 1, 20, 20);
    painter->drawPixmap(target, icon);
}

void drawPending(QPainter* painter, const QPoint& at, const Theme& theme) {
    painter->drawPixmap(QRect(at, QSize(16, 16)),
                        linePixmap(LineIcon::cloudUpload, theme.onSurfaceVariant, 16));
}

// The technical status: a dot in its colour and its text; nothing at all without a text.
void drawStatus(QPainter* painter, const QRect& rect, const std::string& status, const QString& text,
                int lines, Qt::Alignment alignment, const Theme& theme) {
    if (text.isEmpty()) return;
    painter->save();
    painter->setFont(smallFont(painter->font()));
    const QFontMetrics metrics(painter->font());
    // The 16 is the dot of 10 and a gap of 6 before the text.
    int textWidth = std::min(roomFor(metrics, text), rect.width() - 16);
    // For right alignment the dot and text move as one block, and the text itself is still drawn
    // from the left. In a rect from 0 to 139 a text 84 wide gives left = 40, so the dot starts at
    // 40 and the text fills 56 to 139.
    int left = alignment & Qt::AlignRight ? rect.right() - textWidth - 16 + 1 : rect.left();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(technicalStatusColor(theme, status));
    painter->drawEllipse(QRect(left, rect.top() + (metrics.lineSpacing() - 10) / 2, 10, 10));
    painter->setPen(theme.onSurface);
    drawClamped(painter, QRect(left + 16, rect.top(), rect.right() - left - 16 + 1, rect.height()), text,
                lines, Qt::AlignLeft);
    painter->restore();
}

QString madeText(const Device& device) {
    return formatPartialDate(
        device.manufacturedYear ? std::optional<int>(int(*device.manufacturedYear)) : std::nullopt,
        device.manufacturedMonth ? std::optional<int>(int(*device.manufacturedMonth)) : std::nullopt,
        device.manufacturedDay ? std::optional<int>(int(*device.manufacturedDay)) : std::nullopt,
        device.manufacturedDateIsEstimated, QStringLiteral("дата изготовления неизвестна"));
}

}  // namespace

// Builds the texts for both layouts; wide affects the status alone. row.summary must be set, while
// row.info may be null, which leaves the path, latest event and inside count without a value. An
// optional left unset means "nothing to show", and the painting code decides between a dash and
// leaving it out.
SearchRowTexts searchRowTexts(const SearchRow& row, const QString& query, bool wide) {
    SearchRowTexts texts;
    const DeviceSummary& summary = *row.summary;
    const Device& device = summary.device;
    const RowInfo* info = row.info;
    const std::string needle = query.toStdString();
    texts.name = qs(device.displayName);
    if (row.slotLabel && !row.slotLabel->empty())
        texts.slot = QStringLiteral("позиция ") + qs(*row.slotLabel);
    auto code = summary.primaryCode();
    if (code) texts.code = qs(code->codeOriginal);
    // Set when the query matches a retired code, so the user can see why a device with another
    // current code was found.
    if (auto retired = matchedRetiredCode(summary, needle))
        texts.retired = QStringLiteral("прежний код ") + qs(*retired);
    if (auto serial = serialOf(summary)) texts.serial = qs(*serial);
    if (summary.typeName) texts.type = qs(*summary.typeName);
    if (info && info->path) texts.path = qs(*info->path);
    // An unknown status gives an empty text in a tile, and drawStatus then omits the dot too. The
    // table keeps the full label for it.
    texts.status =
        wide ? qs(technicalStatusLabel(device.technicalStatus))
             : (device.technicalStatus == "unknown" ? QString() : shortStatus(device.technicalStatus));
    texts.lastEvent = lastEventText(info);
    // A count of zero stays unset, so the table shows a dash and not "0".
    if (info && info->insideCount != 0) texts.inside = QString::number(info->insideCount);

    // Joining only the parts that exist avoids stray separators: a type and a retired code without
    // a current code give two parts and one " · ".
    QStringList lead;
    if (texts.type) lead << *texts.type;
    if (texts.code) lead << *texts.code;
    if (texts.retired) lead << *texts.retired;
    texts.tileLead = lead.join(QStringLiteral(" · "));
    texts.made = madeText(device);
    // A date without a day counts as doubtful even if it is not marked as estimated, so a year and
    // month alone are painted in the doubtful colour.
    texts.madeDoubtful = device.manufacturedDateIsEstimated || !device.manufacturedDay;
    QStringList place;
    if (texts.slot) place << *texts.slot;
    place << texts.path.value_or(QStringLiteral("нигде не установлена"));
    texts.place = place.join(QStringLiteral(" · "));
    // Depends on the path alone: a row with a slot but no path still reads as not installed, and
    // the whole line is muted.
    texts.placeMuted = !texts.path;
    return texts;
}

// --- model ---

SearchResultsModel::SearchResultsModel(const SearchState& state, QObject* parent)
    : KeyedListModel(parent), state_(state) {}

// Call this after the state's rows change. The key is the row's path and not the device id,
// because the path is what rowOfKey looks up and what a toggle request names.
void SearchResultsModel::refresh() {
    const std::vector<SearchRow>& rows = state_.rows();
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const SearchRow& row : rows) keys.push_back(row.path);
    // A page or a composition inserts a block, a closed composition removes one; other rows reset.
    showKeys(std::move(keys), !rows.empty() && state_.hasMore());
}

const SearchRow* SearchResultsModel::rowAt(int row) const { return shownRow(state_.rows(), row); }

// Turns a key given out by data() back into a row number, or -1 if it is not shown. The footer
// sits one past the device rows: with 50 keys it is row 50. An "expand-" key is not accepted here;
// rectOf rewrites it to "row-" first.
int SearchResultsModel::rowOfKey(const QString& key) const {
    if (key == QStringLiteral("show-more")) return isFooterRow(int(keys().size())) ? int(keys().size()) : -1;
    if (!key.startsWith(QStringLiteral("row-"))) return -1;
    const std::string path = key.mid(4).toStdString();
    auto found = std::find(keys().begin(), keys().end(), path);
    return found == keys().end() ? -1 : int(found - keys().begin());
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // The footer must be handled before rowAt, since it has no SearchRow behind it.
    if (isFooter(index.row())) {
        switch (role) {
            case keyRole:
                return QStringLiteral("show-more");
            case footerRole:
                return true;
            case Qt::DisplayRole:
                return state_.shownText();
            default:
                return {};
        }
    }
    const SearchRow* row = rowAt(index.row());
    if (!row) return {};
    switch (role) {
        case keyRole:
            return QStringLiteral("row-") + qs(row->path);
        case expandKeyRole:
            // Empty for a row without children, which has no expand control to address.
            return row->hasChildren ? QStringLiteral("expand-") + qs(row->path) : QString();
        case deviceIdRole:
            return qs(row->summary->device.id);
        case pathRole:
            return qs(row->path);
        case footerRole:
            return false;
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return qs(row->summary->device.displayName);
        default:
            return {};
    }
}

// --- geometry ---

std::array<QRect, 8> SearchRowGeometry::tableCells(const QRect& row) {
    std::array<QRect, 8> cells;
    // What is left for the cells after both side insets and the seven gaps: a row 1358 wide gives
    // 1358 - 32 - 56 = 1270, or 10 for each of the 127 flex units, so the name cell is 260 wide
    // and the last one 60.
    const int inner = row.width() - 2 * sideInset - cellGap * int(columnFlex.size() - 1);
    int flexTotal = 0;
    for (int flex : columnFlex) flexTotal += flex;
    int x = row.left() + sideInset;
    int used = 0;
    int flexSoFar = 0;
    for (std::size_t i = 0; i < columnFlex.size(); ++i) {
        flexSoFar += columnFlex[i];
        // Rounded from the running sum, so the cells fill the width exactly.
        const int end = inner * flexSoFar / flexTotal;
        // The width is the difference between two rounded ends, so equal columns may differ by a
        // pixel. With inner = 100 the first ends are 20, 29 and 39, and the two columns of flex 12
        // get 9 and 10. The max keeps a cell from a negative width in a very narrow row.
        cells[i] = QRect(x, row.top() + 6, std::max(0, end - used), std::max(0, row.height() - 12));
        x += end - used + cellGap;
        used = end;
    }
    return cells;
}

// Gives the place of the expand control whether or not the row has children, so callers check
// hasChildren before drawing or reacting. Each level moves it right by 20: in a tile at depth 2 it
// starts 16 + 40 = 56 from the row's left edge.
QRect SearchRowGeometry::toggle(const QRect& row, int depth, bool wide) {
    if (wide) {
        const QRect name = tableCells(row)[0];
        return QRect(name.left() + depth * resultIndentPerLevel, name.top(), tableToggle, tableToggle);
    }
    return QRect(row.left() + sideInset + depth * resultIndentPerLevel,
                 row.top() + (row.height() - tileToggle) / 2, tileToggle, tileToggle);
}

QRect SearchRowGeometry::moreButton(const QRect& row) {
    // Measured with the application's default font, not the view's, so the button has the same
    // rectangle when painted and when clicked.
    const QFontMetrics metrics{QFont()};
    const int height = metrics.height() + 16;
    // Starts 240 after the side inset, which clears the 230 that paintFooter gives to the text
    // beside it.
    return QRect(row.left() + sideInset + 240, row.top() + (row.height() - height) / 2, 200, height);
}

// Two lines of text plus the 6 above and 6 below that tableCells takes off. A cell that draws more
// than two lines would run out of its row.
int SearchRowGeometry::tableRowHeight(const QFontMetrics& metrics) { return 2 * metrics.lineSpacing() + 12; }

// Must agree with the steps of y in paintTile: a title line, two small lines, a gap of 2 after
// each of the first two, and 8 above and below.
int SearchRowGeometry::tileHeight(const QFontMetrics& metrics) {
    const QFontMetrics small(smallFont(QFont()));
    return metrics.lineSpacing() + 2 * small.lineSpacing() + 2 * 2 + 16;
}

// The button's text height and its padding of 16, with 28 more to leave space above and below it.
int SearchRowGeometry::footerHeight(const QFontMetrics& metrics) { return metrics.height() + 16 + 28; }

// --- delegate ---

SearchRowDelegate::SearchRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QSize SearchRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // paint uses option.font as well, so the measured height fits the text that is drawn.
    const QFontMetrics metrics(option.font);
    if (index.data(SearchResultsModel::footerRole).toBool())
        return {option.rect.width(), SearchRowGeometry::footerHeight(metrics)};
    // One height for every row: the view then lays out thousands of rows without asking each of them.
    return {option.rect.width(),
            wide_ ? SearchRowGeometry::tableRowHeight(metrics) : SearchRowGeometry::tileHeight(metrics)};
}

void SearchRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    // The cast is unchecked, so the delegate works only directly on a SearchResultsModel; a proxy
    // model in between would break it.
    const auto* model = static_cast<const SearchResultsModel*>(index.model());
    const Theme& theme = ThemeController::current();
    painter->save();
    painter->setFont(option.font);
    if (model->isFooter(index.row())) {
        paintFooter(painter, option.rect, model->state());
        painter->restore();
        return;
    }
    const SearchRow* row = model->rowAt(index.row());
    if (!row) {
        painter->restore();
        return;
    }
    // Backgrounds go first and the hover tint is translucent, so a child row keeps its own shade
    // under the pointer and the text stays on top.
    if (row->depth > 0) painter->fillRect(option.rect, theme.surfaceContainerLow);
    if (option.state & QStyle::State_MouseOver) {
        QColor hover = theme.onSurface;
        hover.setAlphaF(0.06f);
        painter->fillRect(option.rect, hover);
    }
    if (wide_) {
        paintTableRow(painter, option.rect, *row, model->state());
    } else {
        paintTile(painter, option.rect, *row, model->state());
    }
    painter->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1), theme.divider);
    // The ring stops short of the bottom pixel row, where the divider was just drawn.
    paintFocusRing(painter, option, option.rect.adjusted(1, 1, -1, -2));
    painter->restore();
}

void SearchRowDelegate::paintTableRow(QPainter* painter, const QRect& rect, const SearchRow& row,
                                      const SearchState& state) const {
    const Theme& theme = ThemeController::current();
    const SearchRowTexts texts = searchRowTexts(row, state.query(), true);
    const std::array<QRect, 8> cells = SearchRowGeometry::tableCells(rect);
    const QFontMetrics metrics(painter->font());
    const QString dash = QStringLiteral("—");
    // Draws one ordinary cell; a missing value becomes a muted dash, so it can be told from a
    // value in the normal colour.
    auto cell = [&](int column, const std::optional<QString>& text) {
        painter->setPen(text ? theme.onSurface : theme.onSurfaceVariant);
        drawClamped(painter, cells[std::size_t(column)], text.value_or(dash), 2, Qt::AlignLeft);
    };
    auto smallLine = [&](const QRect& area, const QString& text, const QColor& colour) {
        painter->save();
        painter->setFont(smallFont(painter->font()));
        painter->setPen(colour);
        drawClamped(painter, area, text, 1, Qt::AlignLeft);
        painter->restore();
    };

    // Name: indent, expand control, name, slot, pending mark.
    const QRect name = cells[0];
    const QRect toggle = SearchRowGeometry::toggle(rect, row.depth, true);
    if (row.hasChildren) drawToggle(painter, toggle, row.expanded, theme);
    // The name starts after the control's place even if no control is drawn, so names at one depth
    // line up. The gap of 4 is repeated in SearchTableHeader::textRect.
    const int left = toggle.right() + 1 + 4;
    int right = name.right();
    if (const QRect mark = pendingMark(rect, row, state, painter->font()); !mark.isEmpty()) {
        drawPending(painter, mark.topLeft(), theme);
        // Takes the mark's 16 and a gap of 6 from the name, so the text cannot run under it.
        right -= 16 + 6;
    }
    const QRect nameText(left, name.top(), std::max(0, right - left + 1), name.height());
    painter->setPen(theme.onSurface);
    // A row has room for two lines, so the name gives up its second one when a slot has to stand
    // below it.
    const int used = drawClamped(painter, nameText, texts.name, texts.slot ? 1 : 2, Qt::AlignLeft);
    // used is the height the name really took, which puts the slot directly under it.
    if (texts.slot) smallLine(nameText.adjusted(0, used, 0, 0), *texts.slot, theme.onSurfaceVariant);

    // Code, with the retired code the query matched under it.
    if (texts.retired) {
        painter->setPen(texts.code ? theme.onSurface : theme.onSurfaceVariant);
        // Limited to one line here, because the retired code needs the second one.
        const int codeHeight = drawClamped(painter, cells[1], texts.code.value_or(dash), 1, Qt::AlignLeft);
        smallLine(cells[1].adjusted(0, codeHeight, 0, 0), *texts.retired, theme.onSurface);
    } else {
        cell(1, texts.code);
    }
    cell(2, texts.serial);
    cell(3, texts.type);
    cell(4, texts.path);
    drawStatus(painter, cells[5], row.summary->device.technicalStatus, texts.status, 2, Qt::AlignLeft, theme);
    cell(6, texts.lastEvent);
    cell(7, texts.inside);
}

// Returns the mark's rectangle for both painting and the tooltip, or an empty one when nothing is
// pending; an empty rectangle contains no point, so the tooltip needs no separate check. The font
// must be the one the row is painted with, since the tile's mark follows the measured title.
QRect SearchRowDelegate::pendingMark(const QRect& rect, const SearchRow& row, const SearchState& state,
                                     const QFont& font) const {
    if (!row.info || !row.info->pending) return {};
    const QFontMetrics metrics(font);
    if (wide_) {
        const QRect name = SearchRowGeometry::tableCells(rect)[0];
        return QRect(name.right() - 16 + 1, name.top() + (metrics.lineSpacing() - 16) / 2, 16, 16);
    }
    // This repeats the title arithmetic of paintTile, and the two must change together or the mark
    // will overlap the name. In a tile 600 wide at depth 0, starting at 0, left is 64, textRight
    // 432 and lineWidth 369. A name 400 wide is cut to 369 - 22 = 347, and the mark fills 417 to
    // 432.
    const SearchRowTexts texts = searchRowTexts(row, state.query(), false);
    const int left = SearchRowGeometry::toggle(rect, row.depth, false).right() + 1 + 12;
    const int textRight = rect.right() - sideInset - tileTrailing + 1 - 12;
    const int lineWidth = std::max(0, textRight - left + 1);
    const int titleWidth = std::max(0, std::min(roomFor(metrics, texts.name), lineWidth - 22));
    return QRect(left + titleWidth + 6, rect.top() + 8 + (metrics.lineSpacing() - 16) / 2, 16, 16);
}

void SearchRowDelegate::paintTile(QPainter* painter, const QRect& rect, const SearchRow& row,
                                  const SearchState& state) const {
    const Theme& theme = ThemeController::current();
    const SearchRowTexts texts = searchRowTexts(row, state.query(), false);
    // The toggle's place is kept on every tile, so a child always stands right of its parent.
    const QRect toggle = SearchRowGeometry::toggle(rect, row.depth, false);
    if (row.hasChildren) drawToggle(painter, toggle, row.expanded, theme);
    const int left = toggle.right() + 1 + 12;
    // A fixed column at the right for the status and latest event; the text on the left ends 12
    // before it, however long it is.
    const QRect trailing(rect.right() - sideInset - tileTrailing + 1, rect.top() + 8, tileTrailing,
                         rect.height() - 16);
    const int textRight = trailing.left() - 12;
    const int lineWidth = std::max(0, textRight - left + 1);
    const QFont base = painter->font();
    const QFont small = smallFont(base);
    const QFontMetrics metrics(base);
    const QFontMetrics smallMetrics(small);
    const bool pending = row.info && row.info->pending;
    int y = rect.top() + 8;

    // Title with the pending mark after it.
    int titleWidth = std::min(roomFor(metrics, texts.name), lineWidth - (pending ? 22 : 0));
    // An indented row in a narrow view can leave less than the mark needs, which would make the
    // width negative.
    titleWidth = std::max(0, titleWidth);
    painter->setPen(theme.onSurface);
    drawClamped(painter, QRect(left, y, titleWidth, metrics.lineSpacing()), texts.name, 1, Qt::AlignLeft);
    if (pending) drawPending(painter, pendingMark(rect, row, state, base).topLeft(), theme);
    y += metrics.lineSpacing() + 2;

    // Type · code · retired code · manufacturing date (a doubtful one in its colour).
    painter->setFont(small);
    // The separator belongs to the lead, so without a lead the date begins the line with no dot
    // before it.
    const QString lead = texts.tileLead.isEmpty() ? QString() : texts.tileLead + QStringLiteral(" · ");
    // The lead is served first and the date gets what remains, which is nothing once the lead
    // fills the line.
    const int leadWidth = lead.isEmpty() ? 0 : std::min(roomFor(smallMetrics, lead), lineWidth);
    painter->setPen(theme.onSurface);
    painter->drawText(QRect(left, y, leadWidth, smallMetrics.lineSpacing()),
                      int(Qt::AlignLeft | Qt::AlignVCenter),
                      smallMetrics.elidedText(lead, Qt::ElideRight, leadWidth));
    // Drawn apart from the lead because only the date changes colour when it is doubtful.
    painter->setPen(texts.madeDoubtful ? doubtfulDateColor(theme) : theme.onSurface);
    painter->drawText(QRect(left + leadWidth, y, lineWidth - leadWidth, smallMetrics.lineSpacing()),
                      int(Qt::AlignLeft | Qt::AlignVCenter),
                      smallMetrics.elidedText(texts.made, Qt::ElideRight, lineWidth - leadWidth));
    y += smallMetrics.lineSpacing() + 2;

    // Where it stands.
    painter->setPen(texts.placeMuted ? theme.onSurfaceVariant : theme.onSurface);
    drawClamped(painter, QRect(left, y, lineWidth, smallMetrics.lineSpacing()), texts.place, 1,
                Qt::AlignLeft);

    // Status and the latest event at the end.
    painter->setFont(base);
    // The base font has to be back by now: drawStatus derives the small font from the painter's
    // current one, and the line height here is that of the base font.
    drawStatus(painter, QRect(trailing.left(), trailing.top(), trailing.width(), metrics.lineSpacing()),
               row.summary->device.technicalStatus, texts.status, 1, Qt::AlignRight, theme);
    if (texts.lastEvent) {
        painter->setFont(small);
        painter->setPen(theme.onSurfaceVariant);
        // Two small lines below the status end within the tile's padding, as the text on the left
        // takes two small lines and one more gap.
        drawClamped(painter,
                    QRect(trailing.left(), trailing.top() + metrics.lineSpacing() + 2, trailing.width(),
                          2 * smallMetrics.lineSpacing()),
                    *texts.lastEvent, 2, Qt::AlignRight);
    }
}

void SearchRowDelegate::paintFooter(QPainter* painter, const QRect& rect, const SearchState& state) const {
    const Theme& theme = ThemeController::current();
    painter->setPen(theme.onSurfaceVariant);
    painter->drawText(QRect(rect.left() + sideInset, rect.top(), 230, rect.height()),
                      int(Qt::AlignLeft | Qt::AlignVCenter), state.shownText());
    const QRect button = SearchRowGeometry::moreButton(rect);
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The half-pixel inset puts the one-pixel outline on pixel centres, which keeps it sharp with
    // antialiasing and inside the button.
    shape.addRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    // Muted while a page loads; activate() ignores the footer during that time too.
    const bool enabled = !state.loading();
    QColor edge = enabled ? theme.outline : theme.outlineVariant;
    painter->setPen(QPen(edge, 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(shape);
    painter->setPen(enabled ? theme.primary : theme.onSurfaceVariant);
    painter->drawText(button, int(Qt::AlignCenter),
                      QStringLiteral("Показать ещё ") + QString::number(state.moreCount()));
}

// --- header ---

SearchTableHeader::SearchTableHeader(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("table-header"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Called on every viewport resize, possibly twice for one, so an unchanged width must not cause a
// repaint.
void SearchTableHeader::setRowWidth(int width) {
    if (width == rowWidth_) return;
    rowWidth_ = width;
    update();
}

QSize SearchTableHeader::sizeHint() const {
    // Leaves 8 above and 8 below the title, as textRect expects.
    return {rowWidth_, QFontMetrics(typeFont(TypeRole::tableHeader, font())).height() + 16};
}

QRect SearchTableHeader::textRect(int column) const {
    // Builds a pretend row so that tableCells can place the titles. tableCells takes 6 off the top
    // and bottom, so a header 36 high becomes a row from 2 with height 32, and the cell starts at
    // 8 with height 20. Until a row width is known, the header uses its own.
    const QRect row(0, -6 + 8, rowWidth_ > 0 ? rowWidth_ : width(), height() + 12 - 16);
    QRect cell = SearchRowGeometry::tableCells(row)[std::size_t(column)];
    // The names begin after the expand control of a top-level row; so does their title.
    if (column == 0) cell.setLeft(cell.left() + tableToggle + 4);
    return cell;
}

void SearchTableHeader::paintEvent(QPaintEvent*) {
    const Theme& theme = ThemeController::current();
    QPainter painter(this);
    painter.fillRect(rect(), theme.surfaceContainerHighest);
    const QFont medium = typeFont(TypeRole::tableHeader, font());
    painter.setFont(medium);
    painter.setPen(theme.onSurfaceVariant);
    const QFontMetrics metrics(medium);
    for (int column = 0; column < int(columnTitles.size()); ++column) {
        QRect cell = textRect(column);
        cell.setTop(8);
        cell.setHeight(metrics.height());
        painter.drawText(cell, int(Qt::AlignLeft | Qt::AlignVCenter),
                         metrics.elidedText(QString::fromUtf8(columnTitles[std::size_t(column)]),
                                            Qt::ElideRight, cell.width()));
    }
}

// --- view ---

SearchResultsView::SearchResultsView(SearchResultsModel& model, QWidget* parent)
    : QListView(parent),
      model_(model),
      delegate_(new SearchRowDelegate(this)),
      header_(new SearchTableHeader) {
    setObjectName(QStringLiteral("result-scroll"));
    setModel(&model_);
    setItemDelegate(delegate_);
    // The footer has another height than the device rows, so the view may not assume one size for
    // all.
    setUniformItemSizes(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Rows are not selected, but the current index still moves, and keyPressEvent acts on it.
    setSelectionMode(QAbstractItemView::NoSelection);
    setMouseTracking(true);
    // The row tint in the delegate's paint depends on the hover state the view reports.
    viewport()->setAttribute(Qt::WA_Hover);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
    verticalScrollBar()->setSingleStep(24);
}

// The delegate holds the flag that the view also reads for its hit tests, so the layout is changed
// here and not on the delegate alone. The header belongs to the table and is hidden for tiles.
void SearchResultsView::setWide(bool wide) {
    if (wide == delegate_->wide()) return;
    delegate_->setWide(wide);
    header_->setVisible(wide);
    // Every row changes its height with the layout.
    scheduleDelayedItemsLayout();
    viewport()->update();
}

// Finds where a row, its expand control or the footer button lies, in viewport coordinates, from a
// key as data() gives it. A key that is not shown, or an expand key of a row without children,
// gives an empty rectangle.
QRect SearchResultsView::rectOf(const QString& key) const {
    if (key.startsWith(QStringLiteral("expand-"))) {
        // "expand-" has 7 characters; what follows is the path, which the model knows under
        // "row-".
        const int row = model_.rowOfKey(QStringLiteral("row-") + key.mid(7));
        const SearchRow* shown = model_.rowAt(row);
        if (!shown || !shown->hasChildren) return {};
        return SearchRowGeometry::toggle(visualRect(model_.index(row)), shown->depth, delegate_->wide());
    }
    const int row = model_.rowOfKey(key);
    if (row < 0) return {};
    const QRect rect = visualRect(model_.index(row));
    return key == QStringLiteral("show-more") ? SearchRowGeometry::moreButton(rect) : rect;
}

// Decides for both mouse and keyboard what a row does. With byKey the point is ignored: the footer
// asks for more rows and a device row opens, since plus and minus handle expanding. With the
// mouse, the footer reacts only inside its button, and a hit on the expand control toggles the row
// without opening it.
void SearchResultsView::activate(const QModelIndex& index, const QPoint& at, bool byKey) {
    if (!index.isValid()) return;
    const QRect rect = visualRect(index);
    if (model_.isFooter(index.row())) {
        if ((byKey || SearchRowGeometry::moreButton(rect).contains(at)) && !model_.state().loading())
            Q_EMIT moreRequested();
        return;
    }
    const SearchRow* row = model_.rowAt(index.row());
    if (!row) return;
    if (!byKey && row->hasChildren &&
        SearchRowGeometry::toggle(rect, row->depth, delegate_->wide()).contains(at)) {
        Q_EMIT toggleRequested(row->path);
        return;
    }
    Q_EMIT deviceActivated(QString::fromStdString(row->summary->device.id));
}

void SearchResultsView::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    const QPoint at = event->position().toPoint();
    // indexAt gives an invalid index below the last row, and activate() then does nothing.
    activate(indexAt(at), at, false);
}

void SearchResultsView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        activate(currentIndex(), {}, true);
        return;
    }
    if ((event->key() == Qt::Key_Plus || event->key() == Qt::Key_Minus) && currentIndex().isValid()) {
        const SearchRow* row = model_.rowAt(currentIndex().row());
        // Plus acts only on a collapsed row and Minus only on an expanded one: for Plus on an
        // expanded row the comparison is true == false, so the key goes on to QListView.
        if (row && row->hasChildren && row->expanded == (event->key() == Qt::Key_Minus)) {
            Q_EMIT toggleRequested(row->path);
            return;
        }
    }
    QListView::keyPressEvent(event);
}

void SearchResultsView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    header_->setRowWidth(viewport()->width());
}

// Checks the small targets before the row as a whole, because the name would otherwise hide the
// hints for the control and the mark. Where there is no device row the text is empty.
QString SearchResultsView::toolTipAt(const QPoint& at) const {
    const QModelIndex index = indexAt(at);
    const SearchRow* row = index.isValid() ? model_.rowAt(index.row()) : nullptr;
    if (!row) return {};
    const QRect rect = visualRect(index);
    if (row->hasChildren && SearchRowGeometry::toggle(rect, row->depth, delegate_->wide()).contains(at))
        return row->expanded ? QStringLiteral("Свернуть состав") : QStringLiteral("Показать состав");
    // Passes the view's font, from which the row is painted, so the tested rectangle matches the
    // mark on screen.
    if (delegate_->pendingMark(rect, *row, model_.state(), font()).contains(at))
        return QStringLiteral("Ждёт отправки на сервер");
    return qs(row->summary->device.displayName);
}

bool SearchResultsView::viewportEvent(QEvent* event) {
    // The tooltip comes first; an event it has handled does not reach QListView.
    if (showRowToolTip(event, viewport(), [this](const QPoint& at) { return toolTipAt(at); })) return true;
    // The viewport narrows when the scroll bar appears; the header's cells follow the rows' cells.
    if (event->type() == QEvent::Resize) header_->setRowWidth(viewport()->width());
    return QListView::viewportEvent(event);
}

void SearchResultsView::changeEvent(QEvent* event) {
    QListView::changeEvent(event);
    // Colours are read from the theme at each paint and not stored, so a repaint is enough to show
    // a new one.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) viewport()->update();
}

}  // namespace norvane
