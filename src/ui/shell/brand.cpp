#include "ui/shell/brand.h"

#include <QEvent>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QResource>
#include <algorithm>
#include <cstring>

#include "ui/shell/theme.h"

static void initBrandResources() { Q_INIT_RESOURCE(brand); }

namespace norvane {

void registerBrandResources() {
    static const bool done = (initBrandResources(), true);
    (void)done;
}

BrandMark::BrandMark(int size, QWidget* parent) : QWidget(parent), size_(size) {
    registerBrandResources();
    setObjectName(QStringLiteral("brand-mark"));
    setAccessibleName(QStringLiteral("Norvane"));
    setFixedSize(size_, size_);
}

QSize BrandMark::sizeHint() const { return {size_, size_}; }

namespace {

// The mark at a pixel size: rendered from mark.svg at build time into raw pixels for the usual sizes (the
// first frame then needs neither the SVG renderer nor Qt's image plugins), otherwise rendered from mark.svg
// now through Qt's SVG image plugin.
QImage markImage(int pixels) {
    static QHash<int, QImage> rendered;
    auto found = rendered.constFind(pixels);
    if (found != rendered.constEnd()) return *found;
    QImage image;
    const QResource raw(QStringLiteral(":/brand-rendered/mark-%1.argb32").arg(pixels));
    if (raw.isValid() && raw.compressionAlgorithm() == QResource::NoCompression &&
        raw.size() == qint64(pixels) * pixels * 4) {
        // The pixels lie in the library for the life of the process; the image only reads them.
        image = QImage(raw.data(), pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    } else {
        QImageReader reader(QStringLiteral(":/assets/brand/mark.svg"));
        QSize natural = reader.size();
        if (natural.isEmpty()) natural = QSize(pixels, pixels);
        reader.setScaledSize(natural.scaled(pixels, pixels, Qt::KeepAspectRatio));
        image = reader.read();
    }
    rendered.insert(pixels, image);
    return image;
}

// A logo: decoded from its PNG at build time into raw pixels (the width and the height first), read in
// place, so that the home page's first frame runs no image reader; the PNG itself when those are missing.
QImage logoImage(const QString& key) {
    static QHash<QString, QImage> decoded;
    auto found = decoded.constFind(key);
    if (found != decoded.constEnd()) return *found;
    QImage image;
    const QString stem = key.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0);
    const QResource raw(QStringLiteral(":/brand-rendered/%1.argb32").arg(stem));
    quint32 dimensions[2] = {0, 0};
    if (raw.isValid() && raw.compressionAlgorithm() == QResource::NoCompression &&
        raw.size() >= qint64(sizeof dimensions)) {
        std::memcpy(dimensions, raw.data(), sizeof dimensions);
        if (raw.size() == qint64(sizeof dimensions) + qint64(dimensions[0]) * dimensions[1] * 4) {
            image = QImage(raw.data() + sizeof dimensions, int(dimensions[0]), int(dimensions[1]),
                           QImage::Format_ARGB32_Premultiplied);
        }
    }
    if (image.isNull()) image = QImage(key).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    decoded.insert(key, image);
    return image;
}

}  // namespace

void BrandMark::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    const int side = std::min(width(), height());
    QImage mark = markImage(qRound(side * ratio));
    if (mark.isNull()) return;
    mark.setDevicePixelRatio(ratio);
    const QSizeF fitted = mark.deviceIndependentSize();
    // Drawn at its own pixel size, so without smoothing (which would also start Qt's painting threads).
    QPainter painter(this);
    painter.drawImage(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), mark);
}

BrandLogo::BrandLogo(int height, QWidget* parent) : QWidget(parent), height_(height) {
    registerBrandResources();
    setObjectName(QStringLiteral("brand-logo"));
    setAccessibleName(QStringLiteral("Norvane"));
    setFixedSize(sizeHint());
}

QSize BrandLogo::sizeHint() const {
    const QImage image = logoImage(imageKey());
    if (image.isNull() || image.height() == 0) return {height_ * 4, height_};
    return {image.width() * height_ / image.height(), height_};
}

QString BrandLogo::imageKey() const {
    return ThemeController::current().dark ? QStringLiteral(":/assets/brand/logo-horizontal-dark.png")
                                           : QStringLiteral(":/assets/brand/logo-horizontal-light.png");
}

void BrandLogo::paintEvent(QPaintEvent*) {
    const QImage image = logoImage(imageKey());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, width(), height()), image);
}

void BrandLogo::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

}  // namespace norvane
