#include "loading.h"

#include "filenames.h"
#include "messages.h"

#include <tavostitchingdevice.h>

#include <QFile>
#include <QImageReader>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>


namespace {

// Large enough for a 256-megapixel photograph; Qt's own default stops at 256 MiB.
constexpr int imageAllocationLimitMiB = 1024;
// A homography file is a few lines; more is the wrong file (or /dev/zero).
constexpr qint64 homographyFileLimit = 1 << 20;

// What a decoder says when the data ended early or was lost (libjpeg's
// "Premature end of JPEG file", "Corrupt JPEG data: premature end of data
// segment", "... bad Huffman code", "... found marker 0xd9 instead of RST3"):
// the picture it returns is filled with grey where the data went missing.
// Extraneous bytes between markers lose nothing and pass.
bool reportsLostData(const QString &warning)
{
    for (const char *phrase : {"premature end", "bad huffman code", "bad arithmetic code", "instead of rst"}) {
        if (warning.contains(QLatin1String(phrase), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// The checks that come before a file is opened by a decoder: a pipe or a
// device would block the open, or never end. file is left open.
bool openPhotoFile(const QString &role, const QString &path, QFile &file, QString &error)
{
    const InputKind kind = inputKind(path);
    if (!kind.exists) {
        error = QStringLiteral("%1 %2: no such file").arg(role, quoted(path));
        return false;
    }
    if (kind.directory) {
        error = QStringLiteral("%1 %2: is a directory, not an image file").arg(role, quoted(path));
        return false;
    }
    if (!kind.regularFile) {
        error = QStringLiteral("%1 %2: not a regular file").arg(role, quoted(path));
        return false;
    }
    QString reason;
    if (!openInput(path, file, reason)) {
        error = QStringLiteral("%1 %2: cannot be read: %3").arg(role, quoted(path), reason);
        return false;
    }
    return true;
}

QString undecodable(const PhotoHeader &photo, const QImageReader &reader, const QStringList &warnings)
{
    return QStringLiteral("%1 %2: not an image that Qt can decode: %3")
               .arg(photo.role, quoted(photo.path), reader.errorString())
        + (warnings.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(warnings.constLast()));
}

bool readHeader(PhotoHeader &photo, QString &error)
{
    QFile file;
    if (!openPhotoFile(photo.role, photo.path, file, error)) {
        return false;
    }
    const ThreadWarnings headerWarnings;
    QImageReader reader(&file);
    const QSize decoded = reader.size();
    if (!reader.canRead() || !decoded.isValid()) {
        error = undecodable(photo, reader, headerWarnings.warnings());
        return false;
    }
    const QImageIOHandler::Transformations turn = reader.transformation();
    photo.size = turn & QImageIOHandler::TransformationRotate90 ? decoded.transposed() : decoded;
    photo.format = reader.imageFormat();
    photo.reoriented = turn != QImageIOHandler::TransformationNone;
    return true;
}

// The decoders' own formats that Qt turns into the working format in place.
bool convertsInPlace(QImage::Format format)
{
    return format == QImage::Format_ARGB32 || format == QImage::Format_RGB32
        || format == QImage::Format_ARGB32_Premultiplied;
}

// One photo decoded into its working image, its decoder's warnings told
// apart from the others' by the thread.
bool decodePhoto(const PhotoHeader &photo, QImage &image, QString &error)
{
    QFile file;
    if (!openPhotoFile(photo.role, photo.path, file, error)) {
        return false;
    }
    const ThreadWarnings decoderWarnings;
    QImageReader reader(&file);
    // Coordinates refer to the picture as viewers show it, the orientation tag applied.
    reader.setAutoTransform(true);
    QImage loaded;
    if (!reader.read(&loaded)) {
        error = undecodable(photo, reader, decoderWarnings.warnings());
        return false;
    }
    for (const QString &warning : decoderWarnings.warnings()) {
        if (reportsLostData(warning)) {
            error = QStringLiteral("%1 %2: the image data is cut short or damaged: %3")
                        .arg(photo.role, quoted(photo.path), warning);
            return false;
        }
    }
    // Moved, so that a 32-bit picture becomes the working image in its own memory.
    image = std::move(loaded).convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        error = QStringLiteral("%1 %2: out of memory converting the image").arg(photo.role, quoted(photo.path));
        return false;
    }
    return true;
}

} // namespace

quint64 PhotoHeader::workingBytes() const
{
    return quint64(size.width()) * quint64(size.height()) * 4;
}

quint64 PhotoHeader::decodingBytes() const
{
    // A decoder that does not say what it gives is taken to give 64 bits a pixel.
    const int depth = format == QImage::Format_Invalid ? 64 : QImage::toPixelFormat(format).bitsPerPixel();
    const quint64 decoded = quint64(size.width()) * quint64(size.height()) * quint64(depth) / 8;
    if (convertsInPlace(format)) {
        return reoriented ? decoded : 0;
    }
    // The decoded picture beside the working image, or beside its turned copy.
    return reoriented ? std::max(decoded, 2 * decoded - std::min(2 * decoded, workingBytes())) : decoded;
}

bool readPhotoHeaders(QList<PhotoHeader> &photos, QString &error)
{
    QImageReader::setAllocationLimit(imageAllocationLimitMiB);
    StreamCapture decoderOutput(stderr);
    for (PhotoHeader &photo : photos) {
        if (!readHeader(photo, error)) {
            const QStringList printed = decoderOutput.finish();
            if (!printed.isEmpty()) {
                error += QStringLiteral(" (%1)").arg(printed.join(QStringLiteral("; ")));
            }
            return false;
        }
    }
    addWarnings(decoderOutput.finish());
    return true;
}

quint64 totalArea(const QList<PhotoHeader> &photos)
{
    quint64 area = 0;
    for (const PhotoHeader &photo : photos) {
        area += quint64(photo.size.width()) * quint64(photo.size.height());
    }
    return area;
}

bool checkRunMemory(const QList<PhotoHeader> &photos, quint64 canvasPixels, QString &error)
{
    quint64 working = 0;
    quint64 decoding = 0;
    for (const PhotoHeader &photo : photos) {
        working += photo.workingBytes();
        decoding = std::max(decoding, photo.decodingBytes());
    }
    const quint64 canvas = canvasPixels * 4;
    const quint64 needed = working + decoding + canvas;
    if (hostCanHold(needed)) {
        return true;
    }
    const DeviceMemoryRefusal refusal = lastDeviceMemoryRefusal();
    error = QStringLiteral("not enough memory: the %1 photos take %2 MB decoded%3 and the canvas about %4 MB, %5 MB "
                           "in all; %6 MB of host memory are available")
                .arg(photos.size())
                .arg(mebibytesNeeded(working))
                .arg(decoding > 0 ? QStringLiteral(", %1 MB more while one decodes").arg(mebibytesNeeded(decoding))
                                  : QString())
                .arg(mebibytesNeeded(canvas))
                .arg(mebibytesNeeded(needed))
                .arg(mebibytesFree(refusal.availableBytes));
    return false;
}

bool decodePhotos(const QList<PhotoHeader> &photos, QList<QImage> &images, QString &error)
{
    QImageReader::setAllocationLimit(imageAllocationLimitMiB);
    const int count = int(photos.size());
    // Plain vectors: the threads write their own elements, never the lists' shared headers.
    std::vector<QImage> decoded(count);
    std::vector<QString> errors(count);
    std::vector<char> loaded(count, 0);
    StreamCapture decoderOutput(stderr);
    std::atomic<int> next{0};
    // What the memory check counted on: one decoding beside the working images at a time.
    std::mutex decodingAlone;
    const auto decode = [&] {
        for (int k = next++; k < count; k = next++) {
            std::unique_lock<std::mutex> alone(decodingAlone, std::defer_lock);
            if (photos[k].decodingBytes() > 0) {
                alone.lock();
            }
            loaded[k] = decodePhoto(photos[k], decoded[k], errors[k]);
        }
    };
    // A few decoders at once: each photo on one thread, the rest of the
    // machine for the next.
    std::vector<std::thread> decoders;
    const int wanted = std::min(count, std::max(2, QThread::idealThreadCount() / 2)) - 1;
    for (int t = 0; t < wanted; ++t) {
        try {
            decoders.emplace_back(decode);
        } catch (const std::system_error &) {
            // No thread to be had: fewer at once, then.
            break;
        }
    }
    decode();
    for (std::thread &decoder : decoders) {
        decoder.join();
    }
    const QStringList printed = decoderOutput.finish();
    const auto failed = std::find(loaded.cbegin(), loaded.cend(), 0);
    if (failed == loaded.cend()) {
        addWarnings(printed);
        images = QList<QImage>(decoded.begin(), decoded.end());
        return true;
    }
    // The first file in the order given that failed is the one named; the
    // printed lines belong to its failure when no other photo failed.
    error = errors[std::size_t(failed - loaded.cbegin())];
    if (std::count(loaded.cbegin(), loaded.cend(), 0) == 1 && !printed.isEmpty()) {
        error += QStringLiteral(" (%1)").arg(printed.join(QStringLiteral("; ")));
    } else {
        addWarnings(printed);
    }
    return false;
}

bool readHomographyFile(const QString &path, Homography &homography, QString &error)
{
    const InputKind kind = inputKind(path);
    if (!kind.exists) {
        error = QStringLiteral("homography file %1: no such file").arg(quoted(path));
        return false;
    }
    QFile file;
    QString reason = kind.directory      ? QStringLiteral("is a directory")
                     : !kind.regularFile ? QStringLiteral("not a regular file")
                                         : QString();
    if (!reason.isEmpty() || !openInput(path, file, reason)) {
        error = QStringLiteral("homography file %1: cannot be read: %2").arg(quoted(path), reason);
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
