/*
 * Shows the rows of a ProjectsState and reports which project the user opens. On refresh the model
 * hands the row ids to its base as keys, while the delegate and the data roles read the row itself
 * from the state through rowAt. The model keeps no copy of the rows, so refresh has to follow a
 * change of the state's rows, or the keys and the drawn rows disagree. A left click or Enter ends
 * in the opened signal, which carries the project id.
 */
#include "ui/projects/projects_list.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QStyledItemDelegate>
#include <algorithm>

#include "ui/kit/row_list.h"
#include "ui/kit/text.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr int listRowHeight = 60;
constexpr int footerHeight = 88;
constexpr int listIndentPerLevel = 28;

class ProjectsDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The height depends only on whether the row is the footer, so measuring needs no row data.
    // The cast relies on this delegate being used with a ProjectsModel and no proxy between.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = static_cast<const ProjectsModel*>(index.model());
        return {option.rect.width(), model->isFooter(index.row()) ? footerHeight : listRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const auto* model = static_cast<const ProjectsModel*>(index.model());
        const ProjectsRow* row = model->rowAt(index.row());
        // Without a row behind the index nothing is drawn. The return comes before save(), which
        // keeps save and restore paired.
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
        // With the rect at 0 a project's icon starts at 16 and an order's, at level 1, at 16 + 28
        // = 44.
        int left = rect.left() + 16 + listIndentPerLevel * row->level;
        painter->drawPixmap(
            QRect(left, rect.top() + (rect.height() - 24) / 2, 24, 24),
            linePixmap(project.parentId ? LineIcon::order : LineIcon::folder, theme.onSurfaceVariant, 24));
        left += 24 + 16;
        // The texts end before the chevron: 16 of margin, 24 of icon and 8 of gap. In a row 400
        // wide, rect.right() is 399 and right is 351; an order's text starts at 84 and gets 267. A
        // list too narrow for both icons gives 0 instead of a negative width.
        const int right = rect.right() - 16 - 24 - 8;
        const int width = std::max(0, right - left);
        const ProjectRowTexts texts = projectRowTexts(row->summary);
        const QFont small = typeFont(TypeRole::small, option.font);
        const QFontMetrics metrics(option.font);
        const QFontMetrics smallMetrics(small);
        // The two lines and the 2 pixels between them are centred as one block. With line spacings
        // of 18 and 15 the block is 35 high and starts (60 - 35) / 2 = 12 below the top of the
        // row.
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
            // rect.bottom() is the last pixel line inside the row, so the divider stays within the
            // area this row paints. The last project gets none, as only the footer follows it.
            painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), theme.divider);
        }
        paintFocusRing(painter, option, rect.adjusted(1, 1, -1, -1));
        painter->restore();
    }
};

}  // namespace

// A project without devices of its own may still have orders that hold some, so with orders
// present the text says only that it has none itself. The parent id marks an order, which words
// its count differently from a project.
QString projectCountText(const ProjectSummary& summary) {
    if (summary.activeLinks == 0) {
        return summary.orders > 0 ? QStringLiteral("своего оборудования нет")
                                  : QStringLiteral("оборудование не добавлено");
    }
    const QString count = QString::number(summary.activeLinks);
    return summary.project.parentId ? QStringLiteral("верхних устройств: ") + count
                                    : QStringLiteral("напрямую в проекте: ") + count;
}

// The count text is added in every case, so the second line is never empty. Code "A-1", 2 orders
// and 3 links on a project give "шифр A-1 · заказов: 2 · напрямую в проекте: 3".
ProjectRowTexts projectRowTexts(const ProjectSummary& summary) {
    QStringList parts;
    if (summary.project.code) parts << QStringLiteral("шифр ") + qs(*summary.project.code);
    if (summary.orders > 0) parts << QStringLiteral("заказов: ") + QString::number(summary.orders);
    parts << projectCountText(summary);
    return {qs(summary.project.name), parts.join(QStringLiteral(" · "))};
}

// --- model and list ---

ProjectsModel::ProjectsModel(const ProjectsState& state, QObject* parent)
    : KeyedListModel(parent), state_(state) {}

// Keys go in the order of the state's rows, because rowAt looks up a row by the same number.
void ProjectsModel::refresh() {
    std::vector<std::string> keys;
    keys.reserve(state_.rows().size());
    for (const ProjectsRow& row : state_.rows()) keys.push_back(row.summary.project.id);
    // The footer stands under any project, and under none when there is none.
    const bool footer = !keys.empty();
    // The footer flag is worked out beforehand, since the keys are moved away here.
    showKeys(std::move(keys), footer);
}

int ProjectsModel::rowOfKey(const QString& key) const {
    for (int row = 0; row < int(keys().size()); ++row) {
        // Builds the same text as keyRole in data(); the two have to change together.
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
        // The painted title may be cut short, so the tooltip gives the full name. The accessible
        // text is needed because the delegate paints the row itself.
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
        case Qt::AccessibleTextRole:
            return qs(row->summary.project.name);
        default:
            return {};
    }
}

// The view owns neither its model nor its delegate. The delegate is therefore made a child of the
// list, and the model has to outlive it.
ProjectsList::ProjectsList(ProjectsModel& model, QWidget* parent) : QListView(parent), model_(model) {
    setObjectName(QStringLiteral("projects-list"));
    setModel(&model_);
    setItemDelegate(new ProjectsDelegate(this));
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    styleRowList(this);
}

// The rectangle is in viewport coordinates and moves with scrolling. An unknown key gives a null
// rectangle.
QRect ProjectsList::rectOf(const QString& key) const {
    const int row = model_.rowOfKey(key);
    return row < 0 ? QRect() : visualRect(model_.index(row));
}

void ProjectsList::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    // A release beside the rows asks for row -1, and rowAt has to answer null for it. The signal
    // passes a reference into the state's row, which holds only until the rows are next replaced.
    if (const ProjectsRow* row = model_.rowAt(indexAt(event->position().toPoint()).row()))
        Q_EMIT opened(row->summary.project.id);
}

void ProjectsList::keyPressEvent(QKeyEvent* event) {
    const ProjectsRow* row = model_.rowAt(currentIndex().row());
    // Enter is used up here when a row is current; other keys go on to the base class, which moves
    // the current row.
    if (row && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        Q_EMIT opened(row->summary.project.id);
        return;
    }
    QListView::keyPressEvent(event);
}

}  // namespace norvane
