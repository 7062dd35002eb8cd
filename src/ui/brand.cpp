/*
 * Paints the brand mark from an SVG and the horizontal logo from a PNG, both read from the
 * program's resources. Each constructor registers the resources before anything loads a picture.
 * The mark looks the same in every theme, while the logo chooses its dark or light picture anew at
 * each paint, so a theme change needs only a repaint.
 */
#include "ui/brand.h"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "ui/theme.h"

// Q_INIT_RESOURCE must not be used inside a namespace, hence this separate function outside
// norvane.
static void initBrandResources() { Q_INIT_RESOURCE(brand); }

namespace norvane {

void registerBrandResources() {
    // The comma expression registers on the first call only; later calls find the static already
    // initialised.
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

void BrandMark::paintEvent(QPaintEvent*) {
    // One renderer serves all marks; it loads at the first paint, when a constructor has already
    // registered the resources.
    static QSvgRenderer renderer(QStringLiteral(":/assets/brand/mark.svg"));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QSizeF natural = renderer.defaultSize();
    // Fits the picture inside the widget and centres it: a 100 by 50 picture in a 40 by 40 mark
    // becomes 40 by 20, drawn from (0, 10).
    QSizeF fitted = natural.scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    renderer.render(&painter, target);
}

BrandLogo::BrandLogo(int height, QWidget* parent) : QWidget(parent), height_(height) {
    registerBrandResources();
    setObjectName(QStringLiteral("brand-logo"));
    setAccessibleName(QStringLiteral("Norvane"));
    setFixedSize(sizeHint());
}

QSize BrandLogo::sizeHint() const {
    QPixmap image(imageKey());
    // Without a usable picture a shape of 4 to 1 is assumed, which also avoids dividing by zero.
    // Otherwise the width follows the height: a 600 by 120 picture at height 30 is 150 wide.
    if (image.isNull() || image.height() == 0) return {height_ * 4, height_};
    return {image.width() * height_ / image.height(), height_};
}

QString BrandLogo::imageKey() const {
    return ThemeController::current().dark ? QStringLiteral(":/assets/brand/logo-horizontal-dark.png")
                                           : QStringLiteral(":/assets/brand/logo-horizontal-light.png");
}

void BrandLogo::paintEvent(QPaintEvent*) {
    QPixmap image(imageKey());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRect(0, 0, width(), height()), image);
}

void BrandLogo::changeEvent(QEvent* event) {
    // The fixed size from the constructor stays; only the picture is chosen again.
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

}  // namespace norvane
