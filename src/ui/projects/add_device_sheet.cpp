/*
 * Searches the devices that can be put into a project and carries out the assignment of the chosen
 * one. An edit of the field starts a background query; its answer replaces the rows of the model,
 * which the delegate paints as a name over a code. A click on a row, or a card made on the
 * new-device page, leads to assign, which completes the sheet with true or shows the refusal under
 * the list. While an assignment runs, the busy flag blocks another one and the close button. The
 * sheet has to be attached after construction, since closing and creating a card do nothing
 * without it.
 */
#include "ui/projects/add_device_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "ui/kit/buttons.h"
#include "ui/kit/row_list.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/navigator.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

constexpr int candidateHeight = 48;

class CandidateDelegate : public FixedRowDelegate {
  public:
    explicit CandidateDelegate(QObject* parent) : FixedRowDelegate(candidateHeight, parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The cast is unchecked, so the delegate fits a view set directly on a CandidatesModel,
        // not one behind a proxy model.
        const auto* model = static_cast<const CandidatesModel*>(index.model());
        const DeviceSummary* device = model->at(index.row());
        if (!device) return;
        const Theme& theme = ThemeController::current();
        // setBusy disables the list, which clears this state: the hover fill goes away and the
        // name takes the muted colour while an assignment runs.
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
        // Both lines are centred as one block. With line spacings of 20 and 16 the block is 36
        // high, so in a row of 48 it starts 6 px below the top.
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

}  // namespace

// The reset makes attached views drop their indexes and selection. Pointers handed out earlier by
// at() are invalid from here on, because the vector they point into is replaced.
void CandidatesModel::setCandidates(std::vector<DeviceSummary> candidates) {
    beginResetModel();
    candidates_ = std::move(candidates);
    endResetModel();
}

// The list is flat: a valid parent is itself a row and has no children.
int CandidatesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(candidates_.size());
}

// Gives null for a row outside the list, including the -1 of an invalid index, so callers can pass
// index.row() unchecked. The pointer stays good until the next setCandidates.
const DeviceSummary* CandidatesModel::at(int row) const {
    if (row < 0 || row >= int(candidates_.size())) return nullptr;
    return &candidates_[std::size_t(row)];
}

// Compares against the same keyRole strings that data() builds, so the key format is written in
// one place. Gives -1 when no row matches.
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
        // A device with id 17 has the key "add-device-17".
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
    // The fixed height, equal to five rows of 48 px, keeps the buttons below in place when the
    // list and the "nothing found" label swap.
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
    // Lets the view measure one row and reuse the result, which fits because the delegate is built
    // with one height for its rows.
    list_->setUniformItemSizes(true);
    styleRowList(list_);
    area_->addWidget(list_);
    layout->addWidget(area_);

    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("add-device-error"));
    error_->setProperty("role", QStringLiteral("error"));
    error_->setWordWrap(true);
    // Plain text keeps a refusal that contains markup characters from being read as rich text.
    error_->setTextFormat(Qt::PlainText);
    error_->hide();
    layout->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    create_ = plusTextButton(QStringLiteral("Нет в списке — завести карточку"),
                             QStringLiteral("add-device-create"));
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
    // Runs once with an empty query, so the list gets a first answer before anything is typed.
    search(QString());
}

// Gives an empty rectangle when the key is not among the current candidates.
QRect AddDeviceContent::rectOf(const QString& key) const {
    const int row = model_->rowOfKey(key);
    return row < 0 ? QRect() : list_->visualRect(model_->index(row));
}

// The work captures copies of the project id and the query, so it does not read the widget while
// it runs. searched_ stays false until an answer is applied, and shownQuery_ names the query of
// the shown rows, which can lag behind the text in the field.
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
            // The emptiness has to be read before the next line moves the vector away.
            area_->setCurrentWidget(found.empty() ? static_cast<QWidget*>(none_) : list_);
            model_->setCandidates(std::move(found));
        });
}

// The search field is left enabled; the list, both buttons and the attached sheet follow the flag.
void AddDeviceContent::setBusy(bool busy) {
    busy_ = busy;
    list_->setEnabled(!busy);
    create_->setEnabled(!busy);
    close_->setEnabled(!busy);
    if (sheet_) sheet_->setBusy(busy);
}

// Copies the two ids before the work starts, because the reference can point into the model and a
// new search answer would replace that row.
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
    // The new-device page receives the query whose answer is shown, so a search that found nothing
    // can carry over into the new card.
    Navigator(*reg_, pages_).openNewDevice(qs(shownQuery_), [guard, sheet](std::optional<Device> device) {
        if (!guard || !sheet) return;
        sheet->show();
        sheet->raise();
        guard->field_->setFocus(Qt::OtherFocusReason);
        if (!device) return;
        // Filling in the device alone is enough here, since assign reads nothing but its id.
        DeviceSummary summary;
        summary.device = *device;
        guard->assign(summary);
    });
}

}  // namespace norvane
