/*
 * Shows one device as a page of sections and keeps it in step with the register. start() and
 * startHistory() read on a worker and offer the answer to state_, which turns down answers of
 * superseded loads; an accepted one leads to redraw() or redrawHistory(), which build widgets anew
 * from state_. Editing, archiving, adding and correcting entries do not patch the page but end in
 * reload(). Placement, files and some actions come from callbacks in parts_, any of which may be
 * absent. The composition section alone survives a redraw, because it carries its own picked day
 * and result.
 */
#include "ui/card/device_card.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/errors.h"
#include "ui/card/composition_on_date.h"
#include "ui/card/device_card_sections.h"
#include "ui/card/device_editor.h"
#include "ui/kit/app_bar.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/overlays.h"
#include "ui/kit/page_bar.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/shell/async.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// "Добавить запись": a filled button with a plus that keeps itself in the lower right corner of its parent.
class ExtendedFab : public QPushButton {
  public:
    ExtendedFab(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setIcon(lineIcon(LineIcon::plus, &Theme::onPrimary));
        setProperty("filled", true);
        setMinimumHeight(48);
        setCursor(Qt::PointingHandCursor);
        // The button belongs to no layout, so it has to watch its parent to learn of a new size.
        parent->installEventFilter(this);
    }

  protected:
    // Only observes: the event goes on to the base class in every case, so the parent still
    // handles its own resize and show.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            place();
        return QPushButton::eventFilter(watched, event);
    }
    void showEvent(QShowEvent* event) override {
        QPushButton::showEvent(event);
        place();
    }

  private:
    // Keeps 24 pixels to the right and bottom edges and a height of at least 48. In a parent of
    // 800 by 600 a hint of 180 by 40 becomes 180 by 48, placed at 596, 528. raise() is needed
    // because the button is a sibling of the page's content, which could otherwise cover it.
    void place() {
        const QSize size = sizeHint().expandedTo(QSize(0, 48));
        move(parentWidget()->width() - size.width() - 24, parentWidget()->height() - size.height() - 24);
        resize(size);
        raise();
    }
};

// Empties the layout and deletes its widgets at once, except keep, which is only taken out and
// stays a child of its parent. takeAt() hands the item over to the caller, hence the separate
// delete. A nested layout's widgets would not be deleted, so sections must be added as single
// widgets. Since deletion is immediate, code running inside a section's own signal should go
// through reload(), not straight to redraw().
void clearLayout(QVBoxLayout* layout, QWidget* keep) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget(); widget && widget != keep) delete widget;
        delete item;
    }
}

}  // namespace

// pages may be null; editing and opening another device then do nothing. sync is only kept to be
// handed on to the cards opened from this one.
DeviceCard::DeviceCard(Register& reg, std::string deviceId, PageStack* pages, SyncStatus* sync,
                       DeviceCardParts parts, QWidget* parent)
    : Page(parent),
      reg_(&reg),
      pages_(pages),
      sync_(sync),
      parts_(std::move(parts)),
      state_(std::move(deviceId)) {
    setObjectName(QStringLiteral("device-card"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new PageBar(QString(), this);
    title_ = bar->title();
    menuButton_ = new QToolButton;
    menuButton_->setObjectName(QStringLiteral("card-menu"));
    menuButton_->setIcon(lineIcon(LineIcon::moreVertical, &Theme::onSurface));
    menuButton_->setIconSize(QSize(22, 22));
    menuButton_->setAutoRaise(true);
    menuButton_->setMinimumSize(40, 40);
    menuButton_->setToolTip(QStringLiteral("Действия"));
    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("card-menu-items"));
    connect(menuButton_, &QToolButton::clicked, this,
            [this]() { menu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))); });
    bar->addButton(menuButton_);
    outer->addWidget(bar);

    // The order in which pages are added is fixed by redraw(), which selects them by index: 0
    // waiting, 1 failed, 2 missing, 3 the card itself.
    body_ = new QStackedWidget;
    auto* waiting = new QWidget;
    auto* waitLayout = new QVBoxLayout(waiting);
    auto* spinner = new Spinner(32, 3);
    spinner->setObjectName(QStringLiteral("card-spinner"));
    waitLayout->addWidget(spinner, 0, Qt::AlignCenter);
    body_->addWidget(waiting);

    auto* failed = new QWidget;
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->setContentsMargins(32, 24, 32, 24);
    failedLayout->addStretch(1);
    failure_ = new QLabel;
    failure_->setObjectName(QStringLiteral("card-failure"));
    failure_->setWordWrap(true);
    failure_->setAlignment(Qt::AlignCenter);
    failedLayout->addWidget(failure_);
    auto* retry = new QPushButton(QStringLiteral("Повторить"));
    retry->setObjectName(QStringLiteral("card-retry"));
    // Redrawn between taking the load and starting the read, so the page answers the press at
    // once. reload() skips this step and leaves the present content in view until the new one
    // arrives.
    connect(retry, &QPushButton::clicked, this, [this]() {
        const CardLoad load = state_.load();
        redraw();
        start(load);
    });
    failedLayout->addWidget(retry, 0, Qt::AlignHCenter);
    failedLayout->addStretch(2);
    body_->addWidget(failed);

    auto* missing = new QLabel(QStringLiteral("Экземпляр не найден."));
    missing->setObjectName(QStringLiteral("card-missing"));
    missing->setAlignment(Qt::AlignCenter);
    body_->addWidget(missing);

    // The bottom margin leaves the floating button room under the last section.
    const ScrolledColumn page = scrolledColumn(880, QMargins(24, 12, 24, 96), 14);
    scroll_ = page.scroll;
    scroll_->setObjectName(QStringLiteral("card-scroll"));
    page.body->setObjectName(QStringLiteral("card-body"));
    sections_ = page.layout;
    body_->addWidget(scroll_);
    outer->addWidget(body_, 1);

    // Created once, without a parent, and placed by the first redraw that shows the card.
    compositionOnDate_ = new CompositionOnDate(*reg_, state_.deviceId());

    addEntry_ = new ExtendedFab(QStringLiteral("Добавить запись"), this);
    addEntry_->setObjectName(QStringLiteral("add-entry"));
    connect(addEntry_, &QPushButton::clicked, this, &DeviceCard::addEntry);
    addEntry_->hide();

    redraw();
    // From the event loop, so that a hook set right after construction sees the first load too.
    const CardLoad first = state_.load();
    // The card is the context object of the queued call, so the call is dropped if the card is
    // deleted before the loop gets to it.
    QMetaObject::invokeMethod(
        this, [this, first]() { start(first); }, Qt::QueuedConnection);
}

// A card whose content never arrived still holds this section without a parent, and nothing else
// would delete it. Once redraw() has placed it, the widget tree owns it.
DeviceCard::~DeviceCard() {
    // Kept out of the layout between redraws; owned here.
    if (compositionOnDate_ && !compositionOnDate_->parent()) delete compositionOnDate_;
}

// The hook runs on the worker, so it must not touch widgets. Each read copies it when it starts; a
// read already under way keeps the hook it had. The wrapper given to the composition section is
// itself never empty, hence the check inside it.
void DeviceCard::setBeforeRead(std::function<void(CardRead)> hook) {
    beforeRead_ = hook;
    compositionOnDate_->setBeforeRead([hook]() {
        if (hook) hook(CardRead::compositionOnDay);
    });
}

void DeviceCard::reload() { start(state_.load()); }

void DeviceCard::reloadHistory() { startHistory(state_.reloadHistory()); }

// The load travels with the read and is shown to state_ again at the end, which tells a current
// answer from a superseded one. Overlapping loads therefore need no cancelling and may finish in
// any order.
void DeviceCard::start(const CardLoad& load) {
    Register* reg = reg_;
    auto hook = beforeRead_;
    runAsync(
        this, *reg_,
        [reg, load, hook]() {
            if (hook) hook(CardRead::card);
            return readCard(*reg, load);
        },
        [this, load](CardContent content) {
            // A superseded answer leaves without a signal, so loaded() and loadEnded() speak only
            // for the load that counted. A failure that counted emits loadEnded() alone.
            if (!state_.apply(load, std::move(content))) return;
            redraw();
            Q_EMIT loaded();
            Q_EMIT loadEnded();
        },
        AsyncFailure{{}, [this, load](std::exception_ptr error) {
                         // A failure of a load a newer one superseded is dropped like its answer.
                         if (!state_.fail(load, FailureReporter::messageOf(error))) return true;
                         Q_EMIT loadEnded();
                         // When the card already shows content, a failed reload leaves that
                         // content standing; false says the message was not shown here. Only a
                         // card with nothing to show switches to the failure page.
                         if (state_.body() != CardBody::failed) return false;
                         redraw();
                         return true;
                     }});
}

// Draws before reading, so a filter just changed is visible at once while its entries are still on
// the way. Without a load there is nothing to read, and the redraw is all that happens.
void DeviceCard::startHistory(const std::optional<HistoryLoad>& load) {
    redrawHistory();
    if (!load) return;
    Register* reg = reg_;
    auto hook = beforeRead_;
    const HistoryLoad request = *load;
    runAsync(
        this, *reg_,
        [reg, request, hook]() {
            if (hook) hook(CardRead::history);
            // The read uses the filter and relations copied into the request, not those in state_,
            // which the user may change meanwhile on the interface thread.
            return readHistory(*reg, request.device, request.relations, request.filter, request.outline);
        },
        [this, request](HistoryPage page) {
            if (!state_.applyHistory(request, std::move(page))) return;
            redrawHistory();
            Q_EMIT historyApplied();
        },
        AsyncFailure{{}, [this, request](std::exception_ptr error) {
                         // A superseded reload's failure is dropped like its answer; the current one's
                         // message stands in the history with a way to try again.
                         if (state_.failHistory(request, FailureReporter::messageOf(error))) redrawHistory();
                         return true;
                     }});
}

// Rebuilt on each redraw because the entries depend on the archived state: an archived card offers
// only the way back. QMenu::clear() also deletes the old actions, so no pointer to one may be
// kept. Before there are details the button is hidden.
void DeviceCard::rebuildMenu() {
    menu_->clear();
    menuButton_->setVisible(state_.details().has_value());
    if (!state_.details()) return;
    if (!state_.archived()) {
        QAction* edit = menu_->addAction(QStringLiteral("Править карточку"));
        edit->setObjectName(QStringLiteral("card-menu-edit"));
        edit->setData(QStringLiteral("edit"));
        connect(edit, &QAction::triggered, this, &DeviceCard::edit);
    }
    QAction* archive = menu_->addAction(state_.archived() ? QStringLiteral("Вернуть из архива")
                                                          : QStringLiteral("Убрать в архив"));
    archive->setObjectName(QStringLiteral("card-menu-archive"));
    archive->setData(QStringLiteral("archive"));
    connect(archive, &QAction::triggered, this, &DeviceCard::toggleArchive);
}

// Title, menu and the floating button follow the state in every case; the sections are rebuilt
// only when there is a card to show. For the other bodies the function returns early and leaves
// old sections untouched behind the selected page.
void DeviceCard::redraw() {
    title_->setText(state_.title());
    rebuildMenu();
    const bool editable = state_.details() && !state_.archived();
    addEntry_->setVisible(editable && parts_.addEntry);
    switch (state_.body()) {
        case CardBody::waiting:
            body_->setCurrentIndex(0);
            return;
        case CardBody::failed:
            failure_->setText(QStringLiteral("Карточка не загружена: ") + state_.loadError());
            body_->setCurrentIndex(1);
            return;
        case CardBody::missing:
            body_->setCurrentIndex(2);
            return;
        case CardBody::card:
            break;
    }
    const DeviceDetails& details = *state_.details();
    // Taken before the sections go, since an emptied column loses its scroll position; it is put
    // back at the very end.
    const int scrolled = scroll_->verticalScrollBar() ? scroll_->verticalScrollBar()->value() : 0;
    // Sparing the composition section keeps its picked day, its result and any read it has running
    // across reloads.
    clearLayout(sections_, compositionOnDate_);
    // These widgets have just been deleted. For history_ the reset is vital: redrawHistory() looks
    // at it to decide between replacing and appending, and would otherwise work with a dangling
    // pointer.
    head_ = placement_ = files_ = history_ = details_ = nullptr;
    if (state_.archived()) sections_->addWidget(buildArchivedBanner());
    head_ = buildHead(details);
    sections_->addWidget(head_);
    if (!state_.archived()) {
        auto* edit = new QPushButton(lineIcon(LineIcon::pencil, &Theme::primary), QStringLiteral("Править"));
        edit->setObjectName(QStringLiteral("edit-card"));
        connect(edit, &QPushButton::clicked, this, &DeviceCard::edit);
        sections_->addWidget(edit, 0, Qt::AlignLeft);
    }
    sections_->addWidget(new Divider);
    if (parts_.placement) {
        // The callback may return null for a device without such a section; its divider is then
        // left out as well, so two dividers never follow each other.
        if ((placement_ = parts_.placement(*this))) {
            sections_->addWidget(placement_);
            sections_->addWidget(new Divider);
        }
    }
    sections_->addWidget(compositionOnDate_);
    sections_->addWidget(new Divider);
    if (parts_.files) {
        if ((files_ = parts_.files(*this))) {
            sections_->addWidget(files_);
            sections_->addWidget(new Divider);
        }
    }
    // With history_ null this appends, so the place of the call is what puts the history between
    // the files and the details.
    redrawHistory();
    if ((details_ = buildDetails(details))) {
        sections_->addWidget(new Divider);
        sections_->addWidget(details_);
    }
    sections_->addStretch(1);
    // Shown now, not at the next turn of the loop as a layout would: a layout request in between would
    // measure a card without its sections and scroll it to the top.
    for (int at = 0; at < sections_->count(); ++at) {
        // A stretch has no widget and is passed over. The attribute is set once show() or hide()
        // was called on a widget, so a section its builder hid on purpose stays hidden.
        QWidget* section = sections_->itemAt(at)->widget();
        if (section && !section->testAttribute(Qt::WA_WState_ExplicitShowHide)) section->show();
    }
    body_->setCurrentIndex(3);
    // The scroll bar limits the value to its range, so a card that became shorter ends up at its
    // bottom instead of beyond it.
    if (scroll_->verticalScrollBar()) scroll_->verticalScrollBar()->setValue(scrolled);
}

// Replaces only the history, leaving the other sections and their state alone; start of a filter
// change, its answer and its failure all come through here. The actions may be called after the
// card is gone, so each holds a QPointer and checks it. A filter action changes state_ first and
// passes the load it gets back, if any, to startHistory().
void DeviceCard::redrawHistory() {
    // In the other bodies there are no sections to put a history into.
    if (state_.body() != CardBody::card) return;
    QPointer<DeviceCard> guard(this);
    HistoryActions actions;
    actions.toggleRelation = [guard](Relation relation, bool selected) {
        if (guard) guard->startHistory(guard->state_.toggleRelation(relation, selected));
    };
    actions.toggleType = [guard](const std::string& type, bool selected) {
        if (guard) guard->startHistory(guard->state_.toggleType(type, selected));
    };
    actions.pickRange = [guard](QWidget* anchor) {
        if (!guard) return;
        const HistoryFilter& filter = guard->state_.filter();
        // An open end of the range goes to the picker as a null QDate.
        QDate first = filter.from() ? dateOfCalendarDay(*filter.from()) : QDate();
        QDate last = filter.to() ? dateOfCalendarDay(*filter.to()) : QDate();
        // Guarded once more because the picker stays open on its own and the card may close before
        // a range is chosen.
        openRangePicker(anchor, QStringLiteral("hf-calendar"), first, last, [guard](QDate from, QDate to) {
            if (guard) guard->startHistory(guard->state_.setRange(from, to));
        });
    };
    actions.clearFilter = [guard]() {
        if (guard) guard->startHistory(guard->state_.clearFilter());
    };
    // Left unset when the card was built without a correction callback, so the history can tell
    // that correcting is not on offer.
    if (parts_.correct) {
        actions.correct = [guard](const HistoryEntry& entry) {
            if (guard) guard->correct(entry);
        };
    }
    actions.retry = [guard]() {
        if (guard) guard->reloadHistory();
    };
    QWidget* built = buildHistory(state_, !state_.archived(), actions);
    // indexOf() gives -1 for a widget no longer in the layout, which leads to appending, the same
    // as having no history yet.
    const int at = history_ ? sections_->indexOf(history_) : -1;
    if (at >= 0) {
        // Replaced in place; deleted later, since the gesture that asked for it may still be on its stack.
        sections_->insertWidget(at, built);
        // The old section slides one place down, from 5 to 6 for instance, and stays in the layout
        // until deleted. Hiding it keeps it from taking up room there for that time.
        history_->hide();
        history_->deleteLater();
    } else {
        sections_->addWidget(built);
    }
    history_ = built;
}

// The controls are already missing on an archived card; the checks here cover callers that reach
// the method another way. The card is read again only if the editor reports a change.
void DeviceCard::edit() {
    if (!state_.device() || state_.archived() || !pages_) return;
    QPointer<DeviceCard> guard(this);
    showDeviceEdit(*pages_, *reg_, state_.deviceId(), [guard](bool changed) {
        if (guard && changed) guard->reload();
    });
}

// The direction is fixed when the question is asked and travels with the answer, so the action
// matches the text the user confirmed even if the card was reloaded in between. archiving_ is
// tested both here and on confirmation, because another change may have started while the dialog
// was open.
void DeviceCard::toggleArchive() {
    const Device* device = state_.device();
    if (!device || archiving_) return;
    const bool archiving = !device->archivedAt;
    const QString name = qs(device->displayName);
    const QString title =
        archiving ? QStringLiteral("Убрать в архив?") : QStringLiteral("Вернуть из архива?");
    const QString text = archiving
                             ? QStringLiteral("«") + name +
                                   QStringLiteral(
                                       "» уйдёт из обычного поиска. Ничего не удаляется: карточка, история и "
                                       "файлы остаются, найти её можно фильтром «Архивные».")
                             : QStringLiteral("«") + name +
                                   QStringLiteral("» снова появится в поиске и станет доступна для записей.");
    QPointer<DeviceCard> guard(this);
    ConfirmDialog* dialog = ConfirmDialog::ask(
        this, title, text, archiving ? QStringLiteral("В архив") : QStringLiteral("Вернуть"),
        QStringLiteral("Отмена"), [guard, archiving](bool confirmed) {
            if (!guard || !confirmed || guard->archiving_) return;
            guard->archiving_ = true;
            // The message of a refusal shows in this window even after the card has closed.
            QPointer<QWidget> window = guard->QWidget::window();
            Register* reg = guard->reg_;
            const std::string id = guard->state_.deviceId();
            runAsync(
                guard.data(), *reg,
                [reg, id, archiving]() {
                    Operations operations = reg->operations();
                    if (archiving) {
                        operations.archiveDevice(id);
                    } else {
                        operations.restoreDevice(id);
                    }
                },
                [guard]() {
                    guard->archiving_ = false;
                    guard->reload();
                },
                AsyncFailure{[guard]() { guard->archiving_ = false; },
                             [window](std::exception_ptr error) {
                                 // Rethrown to sort failures by type: a refusal carries a message
                                 // meant for the user and is shown in the window, while anything
                                 // else is passed on by returning false.
                                 try {
                                     std::rethrow_exception(error);
                                 } catch (const OperationRefused& refusal) {
                                     if (window) SnackBar::show(window, qs(refusal.message()));
                                     return true;
                                 } catch (...) {
                                     return false;
                                 }
                             }});
        });
    dialog->acceptButton()->setObjectName(QStringLiteral("archive-confirm"));
}

// The button is hidden when any of these conditions fails; they are tested again because the state
// may have moved on. The device is handed over by reference into state_, so a callback that keeps
// it past the call needs its own copy.
void DeviceCard::addEntry() {
    const Device* device = state_.device();
    if (!device || state_.archived() || !parts_.addEntry) return;
    QPointer<DeviceCard> guard(this);
    parts_.addEntry(*this, *device, [guard](bool changed) {
        if (guard && changed) guard->reload();
    });
}

// Only entries of this device itself can be corrected here; those the history shows through a
// relation to another device are turned away.
void DeviceCard::correct(const HistoryEntry& entry) {
    if (!state_.device() || state_.archived() || !parts_.correct || entry.relation != Relation::own) return;
    QPointer<DeviceCard> guard(this);
    parts_.correct(*this, entry, [guard](bool changed) {
        if (guard && changed) guard->reload();
    });
}

void DeviceCard::openDevice(const std::string& deviceId) {
    if (!pages_) return;
    QPointer<DeviceCard> guard(this);
    // The new card gets the same stack, sync status and parts, so it can open further cards in
    // turn. What it returns is ignored: this card is read again on every return, since the visit
    // may have changed something it shows.
    pages_->push(new DeviceCard(*reg_, deviceId, pages_, sync_, parts_), [guard](const QVariant&) {
        if (guard) guard->reload();
    });
}

// As with devices, coming back always reloads; the callback has no flag to say whether anything
// changed.
void DeviceCard::openProject(const std::string& projectId) {
    if (!parts_.openProject) return;
    QPointer<DeviceCard> guard(this);
    parts_.openProject(*this, projectId, [guard]() {
        if (guard) guard->reload();
    });
}

}  // namespace norvane
