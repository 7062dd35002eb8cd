#include "ui/shell/root.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/log.h"
#include "platform/font_configuration.h"
#include "ui/kit/spinner.h"
#include "ui/shell/application_font.h"
#include "ui/shell/async.h"
#include "ui/shell/brand.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace norvane {
namespace {

// The message of a failed start-up step for the failure page. The page shows only our own Russian
// messages; the system's own text behind the failure goes to the log.
QString startupFailure(std::exception_ptr error) {
    const QString message = FailureReporter::messageOf(error);
    std::string detail;
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseError& failure) {
        detail = failure.detail();
    } catch (const NorvaneError&) {
    } catch (const std::exception& failure) {
        detail = failure.what();
    } catch (...) {
    }
    logFailure("Запуск остановлен: " + message.toStdString(), detail);
    return message;
}

// What the home page's first frame needs and can be had while the database opens on the worker: the fonts
// of that frame (the font configuration, the faces and their Cyrillic glyphs of its body text and its second
// lines; the result table comes with the first answer) and Qt's line edit. Each further font would cost a
// match through the font configuration on the way to that frame, which asks for no other.
void warmFirstFrame() {
    QImage canvas(96, 24, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    for (TypeRole role : {TypeRole::body, TypeRole::small}) {
        painter.setFont(typeFont(role));
        painter.drawText(2, 18, QStringLiteral("Найдено: 0 Код"));
    }
    painter.drawPixmap(0, 0, lineIcon(LineIcon::search, Qt::black, 22).pixmap(22, 22));
    // The first line edit sets up Qt's line edit machinery, a one-time cost the search field would pay.
    QLineEdit field;
}

// Qt's image reader makes an instance of every image-format plugin before it reads its first picture, here a
// PNG of the style (the search field's clear button) or of the style sheet (a drop-down's chevron). Loading
// those libraries is most of the cost of that first picture, and the instances are shared by all threads.
void loadPictureFormats() { QImageReader(QStringLiteral(":/assets/controls/arrow-down-light.png")).read(); }

#ifdef Q_OS_WIN
constexpr bool kPicturesBeside = false;
#else
constexpr bool kPicturesBeside = true;
#endif

QWidget* makeOpening() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("opening"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch();
    layout->addWidget(new BrandMark(96), 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    auto* spinner = new Spinner(24, 2.5);
    spinner->setObjectName(QStringLiteral("opening-spinner"));
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

}  // namespace

Root::Root(StartupHooks hooks, QWidget* parent)
    : QWidget(parent), hooks_(std::move(hooks)), layout_(new QStackedLayout(this)) {
    setObjectName(QStringLiteral("root"));
    opening_ = makeOpening();
    opening_->installEventFilter(this);
    layout_->addWidget(opening_);

    layout_->setCurrentWidget(opening_);
    // The work begins once the opening screen is up: started at once it would compete with that first frame
    // for the processor and the memory, and a start that ended within it would put the home page and its
    // fonts into that frame.
    QMetaObject::invokeMethod(
        this, [this]() { afterOpeningFrame([this]() { start(); }); }, Qt::QueuedConnection);
}

void Root::start() {
    DataLocation location;
    try {
        location = hooks_.locate ? hooks_.locate() : locateData();
    } catch (...) {
        // Deferred so that the failure screen is the first thing a listener sees after construction.
        QString message = startupFailure(std::current_exception());
        awaitFontConfiguration();
        settleApplicationFont(*qApp);
        QMetaObject::invokeMethod(
            this, [this, message]() { fail(message); }, Qt::QueuedConnection);
        return;
    }
    auto besideOpening = hooks_.besideOpening;
    auto onWorker = hooks_.onWorker;
    runAsync(
        this, startup_,
        [location, besideOpening, onWorker]() {
            std::exception_ptr besideFailure;
            // Qt's image-format plugins, which the home page's pictures wait for, load beside the database's
            // opening and the password store's answer. Not on Windows: there the process crashed on closing
            // once Qt had read a picture on a thread it did not start; the UI thread loads them instead.
            std::thread pictures;
            if (kPicturesBeside) pictures = std::thread(loadPictureFormats);
            std::thread beside([&] {
                try {
                    if (besideOpening) besideOpening(location);
                } catch (...) {
                    besideFailure = std::current_exception();
                }
            });
            auto joinAll = [&] {
                beside.join();
                if (pictures.joinable()) pictures.join();
            };
            std::shared_ptr<Services> services;
            try {
                services = openServices(location);
            } catch (...) {
                joinAll();
                throw;
            }
            joinAll();
            if (besideFailure) std::rethrow_exception(besideFailure);
            if (onWorker) onWorker(*services);
            return services;
        },
        [this](std::shared_ptr<Services> services) { becomeReady(std::move(services)); },
        AsyncFailure{{}, [this](std::exception_ptr error) {
                         fail(startupFailure(error));
                         return true;
                     }});
    awaitFontConfiguration();
    settleApplicationFont(*qApp);
    warmFirstFrame();
    // The worker's answer comes through the event loop, so after this.
    if (hooks_.prepareHome && hooks_.completeHome) {
        prepared_ = hooks_.prepareHome(this);
        layout_->addWidget(prepared_);
        // Hidden behind the opening screen; its style and its layout, at the size it will be shown in, are
        // worked out now, not when it is shown.
        prepared_->ensurePolished();
        prepared_->setGeometry(contentsRect());
        if (QLayout* pageLayout = prepared_->layout()) pageLayout->activate();
    }
}

// A window that is shown but never painted (minimised) waits at most a moment.
void Root::afterOpeningFrame(std::function<void()> next) {
    if (openingPainted_ || !isVisible()) return next();
    afterOpening_ = std::move(next);
    QTimer::singleShot(250, this, &Root::runAfterOpening);
}

void Root::runAfterOpening() {
    if (!afterOpening_) return;
    std::function<void()> next = std::move(afterOpening_);
    afterOpening_ = nullptr;
    next();
}

bool Root::eventFilter(QObject* watched, QEvent* event) {
    if (watched == opening_ && event->type() == QEvent::Paint && !openingPainted_) {
        openingPainted_ = true;
        QMetaObject::invokeMethod(this, &Root::runAfterOpening, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void Root::becomeReady(std::shared_ptr<Services> services) {
    try {
        if (hooks_.onUiThread) hooks_.onUiThread(*services);
    } catch (...) {
        fail(startupFailure(std::current_exception()));
        return;
    }
    services_ = std::move(services);
    services_->pages = pages_;
    QWidget* home = std::exchange(prepared_, nullptr);
    if (home) {
        hooks_.completeHome(home, *services_);
    } else {
        home = hooks_.makeHome ? hooks_.makeHome(*services_, this) : makePlaceholderHome(*services_, this);
        layout_->addWidget(home);
    }
    layout_->setCurrentWidget(home);
    state_ = State::ready;
    Q_EMIT ready();
}

void Root::makeFailurePage() {
    failurePage_ = new QWidget;
    failurePage_->setObjectName(QStringLiteral("startup-failure"));
    auto* failureLayout = new QVBoxLayout(failurePage_);
    failureLayout->addStretch();
    failureLayout->addWidget(new BrandMark(64), 0, Qt::AlignHCenter);
    failureLayout->addSpacing(16);
    auto* title = new QLabel(QStringLiteral("Norvane не удалось запустить"));
    title->setProperty("role", QStringLiteral("title"));
    title->setFont(typeFont(TypeRole::title));
    failureLayout->addWidget(title, 0, Qt::AlignHCenter);
    failureText_ = new QLabel;
    failureText_->setObjectName(QStringLiteral("startup-failure-text"));
    failureText_->setWordWrap(true);
    failureText_->setAlignment(Qt::AlignHCenter);
    failureText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A fixed width lets the wrapped message take the height it needs.
    failureText_->setFixedWidth(560);
    failureLayout->addSpacing(8);
    failureLayout->addWidget(failureText_, 0, Qt::AlignHCenter);
    failureLayout->addSpacing(24);
    auto* close = new QPushButton(QStringLiteral("Закрыть приложение"));
    close->setObjectName(QStringLiteral("startup-close"));
    close->setProperty("filled", true);
    connect(close, &QPushButton::clicked, this, [this]() { window()->close(); });
    failureLayout->addWidget(close, 0, Qt::AlignHCenter);
    failureLayout->addStretch();
    layout_->addWidget(failurePage_);
}

void Root::fail(const QString& message) {
    if (prepared_) {
        layout_->removeWidget(prepared_);
        delete std::exchange(prepared_, nullptr);
    }
    if (!failurePage_) makeFailurePage();
    failure_ = message;
    failureText_->setText(message);
    // A centred widget gets its plain size hint from the layout, which does not know the wrapped height.
    failureText_->setFixedHeight(failureText_->heightForWidth(failureText_->width()));
    layout_->setCurrentWidget(failurePage_);
    state_ = State::failed;
    Q_EMIT failed(message);
}

void Root::dismissRecovery() {
    if (services_) services_->recovery.reset();
}

QWidget* makePlaceholderHome(Services& services, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("home"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 16, 24, 24);
    layout->addWidget(new BrandLogo(26), 0, Qt::AlignLeft);
    layout->addStretch();
    auto* title = new QLabel(QStringLiteral("Реестр оборудования открыт"));
    title->setProperty("role", QStringLiteral("title"));
    title->setFont(typeFont(TypeRole::title));
    layout->addWidget(title, 0, Qt::AlignHCenter);
    auto* note = new QLabel(QStringLiteral("Поиск по реестру появится на этой странице.\nПапка данных: %1")
                                .arg(QString::fromStdString(services.location.dataFolder.string())));
    note->setProperty("role", QStringLiteral("hint"));
    note->setAlignment(Qt::AlignHCenter);
    note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addSpacing(8);
    layout->addWidget(note, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    return page;
}

}  // namespace norvane
