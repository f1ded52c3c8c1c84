#include "loading.h"

#include "messages.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <system_error>
#include <thread>

namespace {

// Large enough for a 256-megapixel photograph; Qt's own default stops at 256 MiB.
constexpr int imageAllocationLimitMiB = 1024;
// A homography file is a few lines; more is the wrong file (or /dev/zero).
constexpr qint64 homographyFileLimit = 1 << 20;

// role names the file in messages: SOURCE, REFERENCE.
bool loadImage(const QString &role, const QString &path, QImage &image, QString &error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        error = QStringLiteral("%1 %2: no such file").arg(role, quoted(path));
        return false;
    }
    if (info.isDir()) {
        error = QStringLiteral("%1 %2: is a directory, not an image file").arg(role, quoted(path));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1 %2: cannot be read: %3").arg(role, quoted(path), file.errorString());
        return false;
    }
    file.close();
    // The two photographs decode side by side: this decoder's warnings are
    // told apart from the other's by the thread.
    const ThreadWarnings decoderWarnings;
    QImageReader reader(path);
    // Coordinates refer to the picture as viewers show it, the orientation tag applied.
    reader.setAutoTransform(true);
    QImage loaded;
    if (!reader.read(&loaded)) {
        const QStringList &warnings = decoderWarnings.warnings();
        error = QStringLiteral("%1 %2: not an image that Qt can decode: %3")
                    .arg(role, quoted(path), reader.errorString())
                + (warnings.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(warnings.constLast()));
        return false;
    }
    image = loaded.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        error = QStringLiteral("%1 %2: out of memory converting the image").arg(role, quoted(path));
        return false;
    }
    return true;
}

} // namespace

bool loadPhotos(const QString &sourcePath, const QString &referencePath, Photos &photos, QString &error)
{
    QImageReader::setAllocationLimit(imageAllocationLimitMiB);
    QString sourceError;
    bool sourceLoaded = false;
    const auto loadSource = [&] {
        sourceLoaded = loadImage(QStringLiteral("SOURCE"), sourcePath, photos.source, sourceError);
    };
    std::thread sourceDecoder;
    try {
        sourceDecoder = std::thread(loadSource);
    } catch (const std::system_error &) {
        // No thread to be had: one after the other, then.
        loadSource();
    }
    const bool referenceLoaded = loadImage(QStringLiteral("REFERENCE"), referencePath, photos.reference, error);
    if (sourceDecoder.joinable()) {
        sourceDecoder.join();
    }
    if (!sourceLoaded) {
        error = sourceError;
    }
    return sourceLoaded && referenceLoaded;
}

bool readHomographyFile(const QString &path, Homography &homography, QString &error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        error = QStringLiteral("homography file %1: no such file").arg(quoted(path));
        return false;
    }
    QFile file(path);
    if (info.isDir() || !file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("homography file %1: cannot be read: %2")
                    .arg(quoted(path), info.isDir() ? QStringLiteral("is a directory") : file.errorString());
        return false;
    }
    const QByteArray contents = file.read(homographyFileLimit + 1);
    if (contents.size() > homographyFileLimit) {
        error = QStringLiteral("homography file %1: larger than %2 bytes, not a homography")
                    .arg(quoted(path))
                    .arg(homographyFileLimit);
        return false;
    }
    if (!parseHomographyFile(contents, homography, error) || !normaliseHomography(homography, error)) {
        error = QStringLiteral("homography file %1: %2").arg(quoted(path), error);
        return false;
    }
    return true;
}
