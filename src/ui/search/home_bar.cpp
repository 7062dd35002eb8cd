/*
 * Builds the widgets at the top of the home page and fills them from state the caller hands in.
 * The sync button is live: it keeps a pointer to the sync state and, on each change signal, reads
 * that state afresh to set spinner, icon, dot and tool tip together. The recovery banner is
 * settled at construction, with its text and colours taken from one report. The integrity banner
 * starts with empty text and needs setCount before it says anything.
 */
#include "ui/search/home_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QToolButton>

#include "sync/sync_status.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/shell/brand.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"
#include "update/app_info.h"

namespace norvane {

QWidget* makeBrandTitle() {
    auto* title = new QWidget;
    auto* layout = new QHBoxLayout(title);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new BrandLogo(26));
    // Without a known version no label is made, and the logo stands alone in the layout.
    if (const auto info = AppInfo::current()) {
        auto* version = new QLabel(QString::fromStdString(info->label()));
        version->setObjectName(QStringLiteral("app-version"));
        version->setProperty("role", QStringLiteral("hint"));
        version->setFont(typeFont(TypeRole::small));
        layout->addWidget(version, 0, Qt::AlignVCenter);
    }
    return title;
}

// The two sentences are independent. With completed 2 and two attention entries both appear,
// joined by one space; with neither, joining the empty list gives an empty string.
QString recoveryBannerText(const RecoveryReport& report) {
    QStringList sentences;
    if (report.completed > 0) {
        sentences << QStringLiteral("Дописано незавершённых сохранений: %1.").arg(report.completed);
    }
    if (!report.attention.empty()) {
        sentences << QStringLiteral("Требуют внимания: %1. Файл не найден или не совпал с хэшем.")
                         .arg(qsizetype(report.attention.size()));
    }
    return sentences.join(QLatin1Char(' '));
}

SyncButton::SyncButton(SyncStatus& sync, QWidget* parent) : BadgeButton(QString(), parent), sync_(&sync) {
    setObjectName(QStringLiteral("open-sync"));
    setIconSize(QSize(22, 22));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    spinner_ = new Spinner(20, 2, this);
    spinner_->setObjectName(QStringLiteral("sync-busy"));
    // The spinner is a child lying over the middle of the button, so mouse events have to pass
    // through it to the button.
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(sync_, &SyncStatus::changed, this, &SyncButton::redraw);
    // The signal reports only later changes, so the state at construction is drawn here.
    redraw();
}

// Asks for the explicit hidden flag rather than visibility on screen, so the answer is right even
// before the window is shown.
bool SyncButton::showsSpinner() const { return !spinner_->isHidden(); }

void SyncButton::resizeEvent(QResizeEvent* event) {
    BadgeButton::resizeEvent(event);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
}

void SyncButton::redraw() {
    const bool busy = sync_->busy();
    const bool signedIn = sync_->signedIn();
    spinner_->setVisible(busy);
    spinner_->resize(20, 20);
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    // Busy comes before the sign-in state: the icon is emptied so that it does not show behind the
    // spinner.
    setIcon(busy       ? QIcon()
            : signedIn ? lineIcon(LineIcon::sync, &Theme::onSurface)
                       : lineIcon(LineIcon::syncOff, &Theme::onSurface));
    // Signed out, the dot stays off even if the last cycle failed.
    setDot(signedIn && !sync_->lastOk());
    setToolTip(signedIn ? QStringLiteral("Синхронизация") : QStringLiteral("Синхронизация: нужно войти"));
}

RecoveryBanner::RecoveryBanner(const RecoveryReport& report, std::function<void()> onDismiss, QWidget* parent)
    : TapRow(parent) {
    setObjectName(QStringLiteral("recovery-banner"));
    setTappable(false);
    const bool attention = !report.attention.empty();
    // One flag picks the fill, text and icon colours, which have to change as a set to stay
    // readable.
    setFill(attention ? &Theme::errorContainer : &Theme::surfaceContainerHighest);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 6, 8, 6);
    auto* text = new ClampLabel(recoveryBannerText(report), 3);
    text->setObjectName(QStringLiteral("recovery-text"));
    text->setSmall();
    text->setColour(attention ? &Theme::onErrorContainer : &Theme::onSurface);
    layout->addWidget(text, 1);
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("recovery-close"));
    close->setAutoRaise(true);
    close->setIcon(lineIcon(LineIcon::close, attention ? &Theme::onErrorContainer : &Theme::onSurface));
    close->setIconSize(QSize(18, 18));
    close->setToolTip(QStringLiteral("Скрыть"));
    // The callback moves into the connection. Calling an empty std::function throws, hence the
    // test; the banner does not hide itself.
    connect(close, &QToolButton::clicked, this, [onDismiss = std::move(onDismiss)] {
        if (onDismiss) onDismiss();
    });
    layout->addWidget(close);
}

IntegrityBanner::IntegrityBanner(QWidget* parent) : TapRow(parent) {
    setObjectName(QStringLiteral("integrity-banner"));
    setFill(&Theme::errorContainer);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    text_ = new ClampLabel(QString(), 2);
    text_->setObjectName(QStringLiteral("integrity-text"));
    text_->setSmall();
    text_->setColour(&Theme::onErrorContainer);
    layout->addWidget(text_, 1);
}

// Changes the text only, for zero as well; showing or hiding the banner is left to the caller.
void IntegrityBanner::setCount(std::int64_t openIssues) {
    text_->setText(QStringLiteral("Требуется разбор данных: нарушений — %1. Нажмите, чтобы посмотреть.")
                       .arg(openIssues));
}

}  // namespace norvane
