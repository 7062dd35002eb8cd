/*
 * Switches one area between loading, content, failure and empty pages. The loading page and the
 * holder of the content exist from the start; the failure and empty pages are built when first
 * needed, by a show method or an accessor. Only the show methods change the state and the visible
 * page together, so setting content or an action leaves the shown page as it is.
 */
#include "ui/kit/state_switch.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/kit/spinner.h"

namespace norvane {
namespace {

QLabel* messageLabel(const QString& name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    // Messages are shown literally, so a text that contains markup is not rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A message page: the message a little above the middle, and what goes under it.
QVBoxLayout* messageLayout(QWidget* page) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(16);
    layout->addStretch(1);
    return layout;
}

}  // namespace

StateSwitch::StateSwitch(QWidget* content, QWidget* parent)
    : QStackedWidget(parent), loading_(new QWidget), contentHolder_(new QWidget) {
    setObjectName(QStringLiteral("state-switch"));
    loading_->setObjectName(QStringLiteral("state-loading"));
    auto* loadingLayout = new QVBoxLayout(loading_);
    // It ticks only while the loading page is visible, as Spinner stops its timer when hidden.
    auto* spinner = new Spinner(32, 3);
    spinner->setObjectName(QStringLiteral("state-spinner"));
    loadingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    addWidget(loading_);

    contentHolder_->setObjectName(QStringLiteral("state-content"));
    auto* contentLayout = new QVBoxLayout(contentHolder_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    addWidget(contentHolder_);
    if (content) setContent(content);
    // Loading comes first even when content was passed in; the owner calls showContent when it is
    // ready.
    showLoading();
}

// Builds the page once and returns the same one afterwards. Adding it to the stack does not bring
// it to the front, because other pages are already there.
QWidget* StateSwitch::failurePage() {
    if (failure_) return failure_;
    failure_ = new QWidget;
    failure_->setObjectName(QStringLiteral("state-failure"));
    QVBoxLayout* failureLayout = messageLayout(failure_);
    failureText_ = messageLabel(QStringLiteral("state-failure-text"));
    failureLayout->addWidget(failureText_);
    retry_ = new QPushButton(QStringLiteral("Повторить"));
    retry_->setObjectName(QStringLiteral("state-retry"));
    connect(retry_, &QPushButton::clicked, this, [this]() {
        // Loading is shown before the signal, so a handler that answers at once with showContent
        // or showFailure is not overwritten.
        showLoading();
        Q_EMIT retryRequested();
    });
    failureLayout->addWidget(retry_, 0, Qt::AlignHCenter);
    // Together with the stretch of 1 above, 300 spare pixels are split into 100 over the message
    // and 200 under the button.
    failureLayout->addStretch(2);
    addWidget(failure_);
    return failure_;
}

QWidget* StateSwitch::emptyPage() {
    if (empty_) return empty_;
    empty_ = new QWidget;
    empty_->setObjectName(QStringLiteral("state-empty"));
    emptyLayout_ = messageLayout(empty_);
    emptyText_ = messageLabel(QStringLiteral("state-empty-text"));
    emptyLayout_->addWidget(emptyText_);
    emptyLayout_->addStretch(2);
    addWidget(empty_);
    return empty_;
}

// The call builds the page if need be, so the label exists even before any failure was shown.
QLabel* StateSwitch::failureText() {
    failurePage();
    return failureText_;
}

QLabel* StateSwitch::emptyText() {
    emptyPage();
    return emptyText_;
}

QPushButton* StateSwitch::retryButton() {
    failurePage();
    return retry_;
}

// Owns the content: the former widget is deleted at once, so pointers to it end here. Passing the
// current widget again must return early, or it would be deleted and then added. Null leaves the
// holder empty.
void StateSwitch::setContent(QWidget* content) {
    if (content == content_) return;
    delete content_;
    content_ = content;
    if (!content_) return;
    contentHolder_->layout()->addWidget(content_);
    content_->show();
}

void StateSwitch::setEmptyAction(QWidget* action) {
    emptyPage();
    delete emptyAction_;
    emptyAction_ = action;
    // Between the message and the closing stretch.
    if (emptyAction_)
        emptyLayout_->insertWidget(emptyLayout_->count() - 1, emptyAction_, 0, Qt::AlignHCenter);
}

void StateSwitch::showLoading() {
    state_ = State::loading;
    setCurrentWidget(loading_);
}

void StateSwitch::showFailure(const QString& message) {
    state_ = State::failure;
    // Must come before the switch below, since failureText creates failure_ on first use.
    failureText()->setText(message);
    setCurrentWidget(failure_);
}

void StateSwitch::showEmpty(const QString& message) {
    state_ = State::empty;
    emptyText()->setText(message);
    setCurrentWidget(empty_);
}

// Shows the holder rather than the content itself, so it works before any content is set and shows
// an empty area then.
void StateSwitch::showContent() {
    state_ = State::content;
    setCurrentWidget(contentHolder_);
}

}  // namespace norvane
