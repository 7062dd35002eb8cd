// Renders an SVG image at build time into square images of the given pixel sizes, written as raw
// premultiplied 32-bit ARGB pixels in the machine's byte order (QImage::Format_ARGB32_Premultiplied, rows
// without padding) and named <stem>-<pixels>.argb32: the program then draws its brand mark from them without
// loading the SVG renderer or any image reader at start.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <image.svg> <folder> <stem> <pixels>...\n", argv[0]);
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const QDir folder(QString::fromLocal8Bit(argv[2]));
    if (!folder.mkpath(QStringLiteral("."))) return 1;
    for (int i = 4; i < argc; ++i) {
        bool ok = false;
        const int pixels = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || pixels <= 0) {
            std::fprintf(stderr, "%s: not a size: %s\n", argv[0], argv[i]);
            return 2;
        }
        QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Fitted and centred, as the widget drew the vector image itself.
        const QSizeF fitted =
            QSizeF(renderer.defaultSize()).scaled(QSizeF(pixels, pixels), Qt::KeepAspectRatio);
        renderer.render(
            &painter, QRectF(QPointF((pixels - fitted.width()) / 2, (pixels - fitted.height()) / 2), fitted));
        painter.end();
        const QString name = QStringLiteral("%1-%2.argb32").arg(QString::fromLocal8Bit(argv[3])).arg(pixels);
        QSaveFile file(folder.filePath(name));
        const auto size = static_cast<qint64>(image.sizeInBytes());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char*>(image.constBits()), size) != size || !file.commit()) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(folder.filePath(name)));
            return 1;
        }
    }
    return 0;
}
