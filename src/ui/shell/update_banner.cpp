/*
 * Shows the application update in two widgets: a banner that appears while an update is offered,
 * and a tile with the current version and a button to look for a new one. Both work on an
 * UpdateController and keep no update state of their own. A press calls the controller, and its
 * changed() signal makes redraw() read the offer, the state and the text afresh. The controller is
 * held by a plain pointer, so it has to outlive both widgets.
 */
#include "ui/shell/update_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/spinner.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/text.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"
#include "update/update_controller.h"

namespace norvane {
namespace {

// Checking for an update does not count as busy, so an offer already shown can still be installed
// or put off meanwhile.
bool isBusy(UpdateState state) {
    return state == UpdateState::downloading || state == UpdateState::installing;
}

}  // namespace

// Builds all parts once; afterwards redraw() only changes their texts and which of them are
// visible or enabled.
UpdateBanner::UpdateBanner(UpdateController& update, QWidget* parent) : QWidget(parent), update_(&update) {
    setObjectName(QStringLiteral("update-banner"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    band_ = new TapRow;
    band_->setTappable(false);
    band_->setFill(&Theme::secondaryContainer);
    outer->addWidget(band_);
    auto* layout = new QVBoxLayout(band_);
    layout->setContentsMargins(16, 10, 16, 8);
    layout->setSpacing(6);

    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    // A button only to draw the themed icon, which follows a theme change.
    auto* icon = new QToolButton;
    icon->setIcon(lineIcon(LineIcon::update, &Theme::onSecondaryContainer));
    icon->setIconSize(QSize(20, 20));
    icon->setAutoRaise(true);
    icon->setFocusPolicy(Qt::NoFocus);
    // With this and the missing focus policy the icon takes neither clicks nor a tab stop, though
    // it is a button.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    head->addWidget(icon);
    title_ = new QLabel;
    title_->setObjectName(QStringLiteral("update-title"));
    title_->setWordWrap(true);
    head->addWidget(title_, 1);
    // The icon and the title were made without a parent and get the band as theirs here, when
    // their row joins its layout.
    layout->addLayout(head);

    message_ = new ClampLabel(QString(), 3);
    message_->setObjectName(QStringLiteral("update-message"));
    message_->setSmall();
    message_->setColour(&Theme::onSecondaryContainer);
    layout->addWidget(message_);
    progress_ = new ProgressStrip;
    progress_->setObjectName(QStringLiteral("update-progress"));
    progress_->setFixedHeight(4);
    layout->addWidget(progress_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* notes = new QPushButton(QStringLiteral("Что нового"));
    notes->setObjectName(QStringLiteral("update-notes"));
    // Matches the flat="true" rule of the theme's style sheet, which draws a button without a
    // frame.
    notes->setFlat(true);
    connect(notes, &QPushButton::clicked, this, &UpdateBanner::showNotes);
    buttons->addWidget(notes);
    later_ = new QPushButton(QStringLiteral("Позже"));
    later_->setObjectName(QStringLiteral("update-later"));
    later_->setFlat(true);
    // Nothing is hidden here: redraw() hides the banner once the controller says that the offer is
    // dismissed.
    connect(later_, &QPushButton::clicked, this, [this] { update_->dismiss(); });
    buttons->addWidget(later_);
    install_ = new BusyButton(QStringLiteral("Обновить"), QStringLiteral("Идёт…"));
    install_->setObjectName(QStringLiteral("update-install"));
    // Picks the filled look through the style sheet's property rule; set before the button is
    // first polished, so it needs no new polish.
    install_->setProperty("filled", true);
    connect(install_, &QPushButton::clicked, this, [this] { update_->install(); });
    buttons->addWidget(install_);
    layout->addLayout(buttons);

    connect(update_, &UpdateController::changed, this, &UpdateBanner::redraw);
    // Shows what the controller already holds, since changed() may have been emitted before this
    // banner existed.
    redraw();
}

void UpdateBanner::redraw() {
    const auto& offer = update_->offer();
    // Nothing at all, not even a margin, while there is nothing to offer.
    if (!offer || update_->dismissed()) {
        hide();
        return;
    }
    const bool busy = isBusy(update_->state());
    title_->setText(QStringLiteral("Доступна ") + qs(offer->title()));
    const auto& text = update_->text();
    // Without a text the label is emptied and hidden, so it takes no room in the band.
    message_->setText(text ? qs(*text) : QString());
    message_->setVisible(text.has_value());
    progress_->setVisible(busy);
    if (busy) {
        const auto progress = update_->progress();
        // Only a download with a known progress shows its value: 0.4 is passed on as 0.4. A
        // download without one and the whole installation pass -1.0, even if a progress value is
        // still there.
        progress_->setValue(update_->state() == UpdateState::downloading && progress ? *progress : -1.0);
    }
    // An update that is under way can no longer be put off from here.
    later_->setEnabled(!busy);
    install_->setBusy(busy);
    // Not before it has a parent: a widget without one would show as a window of its own.
    if (parentWidget()) show();
}

// Asks for the offer again, because it is read at the time of the click and an empty one must not
// be dereferenced.
void UpdateBanner::showNotes() {
    const auto& offer = update_->offer();
    if (!offer) return;
    // Notes that are empty are replaced by a sentence saying so, and the dialog's button is
    // renamed after it is created.
    auto* dialog = MessageDialog::show(
        this, QStringLiteral("Что нового в ") + qs(offer->version),
        offer->notes.empty() ? QStringLiteral("Описание не приложено.") : qs(offer->notes));
    dialog->button()->setText(QStringLiteral("Закрыть"));
}

// Unlike the banner it does not look at dismissed(), so an offer put off there can still be
// installed here.
UpdateStatusTile::UpdateStatusTile(UpdateController& update, QWidget* parent)
    : QWidget(parent), update_(&update) {
    setObjectName(QStringLiteral("update-tile"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("Версия приложения"));
    title->setProperty("role", QStringLiteral("title"));
    // The role's style sheet rule sets the same size; the font also holds while no style sheet is
    // set yet.
    title->setFont(typeFont(TypeRole::title));
    layout->addWidget(title);
    // Read once, as redraw() never touches it.
    version_ = new QLabel(qs(update_->info().full()));
    version_->setObjectName(QStringLiteral("app-version-full"));
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(version_);
    available_ = new QLabel;
    available_->setObjectName(QStringLiteral("update-available-text"));
    available_->setWordWrap(true);
    layout->addWidget(available_);
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("update-status-text"));
    status_->setWordWrap(true);
    status_->setProperty("role", QStringLiteral("hint"));
    layout->addWidget(status_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    check_ = new BusyButton(QStringLiteral("Проверить обновления"), QStringLiteral("Проверка…"));
    check_->setObjectName(QStringLiteral("update-check"));
    connect(check_, &QPushButton::clicked, this, [this] { update_->check(true); });
    buttons->addWidget(check_);
    install_ = new QPushButton(QStringLiteral("Обновить"));
    install_->setObjectName(QStringLiteral("update-install-here"));
    install_->setProperty("filled", true);
    connect(install_, &QPushButton::clicked, this, [this] { update_->install(); });
    buttons->addWidget(install_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    connect(update_, &UpdateController::changed, this, &UpdateStatusTile::redraw);
    redraw();
}

void UpdateStatusTile::redraw() {
    const auto& offer = update_->offer();
    const auto& text = update_->text();
    available_->setText(offer ? QStringLiteral("Доступна ") + qs(offer->title()) : QString());
    available_->setVisible(offer.has_value());
    // The controller's text appears only while there is no offer; with one, the line naming the
    // available version stands in its place.
    status_->setText(text && !offer ? qs(*text) : QString());
    status_->setVisible(text.has_value() && !offer);
    check_->setBusy(update_->state() == UpdateState::checking);
    install_->setVisible(offer.has_value());
    // Disabled while installing too, as on the banner: a second press would only be ignored.
    install_->setEnabled(!isBusy(update_->state()));
}

}  // namespace norvane
