// Renders an SVG image at build time into square images of the given pixel sizes, written as raw
// premultiplied 32-bit ARGB pixels in the machine's byte order (QImage::Format_ARGB32_Premultiplied, rows
// without padding) and named <stem>-<pixels>.argb32: the program then draws its brand mark from them without
// loading the SVG renderer or any image reader at start.
// With --image it decodes one raster image (the logos) into one such file at the image's own size, the
// width and the height first as two 32-bit numbers in the machine's byte order.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>

namespace {

bool writeFile(const QString& path, const QByteArray& header, const QImage& image) {
    QSaveFile file(path);
    const auto size = static_cast<qint64>(image.sizeInBytes());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(header) == header.size() &&
           file.write(reinterpret_cast<const char*>(image.constBits()), size) == size && file.commit();
}

int decodeImage(const char* program, const char* input, const char* output) {
    const QImage image =
        QImage(QString::fromLocal8Bit(input)).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        std::fprintf(stderr, "%s: cannot read %s\n", program, input);
        return 1;
    }
    if (!QFileInfo(QString::fromLocal8Bit(output)).absoluteDir().mkpath(QStringLiteral("."))) return 1;
    const quint32 dimensions[2] = {quint32(image.width()), quint32(image.height())};
    const QByteArray header(reinterpret_cast<const char*>(dimensions), sizeof dimensions);
    if (!writeFile(QString::fromLocal8Bit(output), header, image)) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, output);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && qstrcmp(argv[1], "--image") == 0) return decodeImage(argv[0], argv[2], argv[3]);
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <image.svg> <folder> <stem> <pixels>...\n       %s --image <image> <file>\n",
                     argv[0], argv[0]);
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
        if (!writeFile(folder.filePath(name), {}, image)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(folder.filePath(name)));
            return 1;
        }
    }
    return 0;
}
