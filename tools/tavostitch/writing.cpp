#include "writing.h"

#include "jpegstrips.h"
#include "messages.h"

#include <tavostitchingpngwriter.h>

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

namespace {

// Qt's default of 75 is too low for photographs.
constexpr int defaultJpegQuality = 95;

bool isJpeg(const Encoding &encoding)
{
    return encoding.format == "jpeg" || encoding.format == "jpg";
}

int jpegQuality(const Encoding &encoding)
{
    return encoding.quality >= 0 ? encoding.quality : defaultJpegQuality;
}

void configure(QImageWriter &writer, const Encoding &encoding)
{
    if (isJpeg(encoding)) {
        writer.setQuality(jpegQuality(encoding));
    } else if (encoding.format == "webp") {
        writer.setQuality(encoding.quality);
    }
}

// Encodes picture into encoded: PNG with the library's writer, which
// deflates on every core, JPEG in strips on every core where they splice,
// the other formats with Qt's. On failure returns false with the writer's
// reason in error.
bool encodePicture(QBuffer &encoded, const QImage &picture, const Encoding &encoding, QString &error)
{
    if (encoding.format == "png") {
        return TavoStitchingPngWriter::write(picture, &encoded, encoding.pngLevel, &error);
    }
    if (isJpeg(encoding)) {
        const QByteArray spliced = encodeJpegInStrips(picture, jpegQuality(encoding), omp_get_max_threads());
        if (!spliced.isEmpty()) {
            encoded.write(spliced);
            return true;
        }
    }
    QImageWriter writer(&encoded, encoding.format);
    configure(writer, encoding);
    if (!writer.write(picture)) {
        error = withQtWarning(writer.errorString());
        return false;
    }
    return true;
}

// The size of the picture that encoded holds; invalid when Qt cannot tell.
QSize storedSize(const QByteArray &encoded, const QByteArray &format)
{
    QBuffer buffer;
    buffer.setData(encoded);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    QSize size = reader.size();
    if (!size.isValid()) {
        QImage decoded;
        if (reader.read(&decoded)) {
            size = decoded.size();
        }
    }
    return size;
}

QString cannotWrite(const QString &role, const QSaveFile &file, const QString &reason)
{
    return QStringLiteral("%1 %2: cannot be written: %3").arg(role, quoted(file.fileName()), reason);
}

// The system's words for the last failure, else Qt's.
QString systemReason(const QFileDevice &file)
{
    return errno != 0 ? QString::fromLocal8Bit(std::strerror(errno)) : file.errorString();
}

// Why an existing file cannot be replaced, in the system's words where Qt
// has its own ("Existing file ... is not writable" on a read-only file
// system, say). Opening for writing without truncating changes nothing.
QString openFailure(const QSaveFile &file)
{
    if (QFileInfo(file.fileName()).isFile()) {
        const int descriptor =
            ::open(QFile::encodeName(file.fileName()).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) {
            return QString::fromLocal8Bit(std::strerror(errno));
        }
        ::close(descriptor);
    }
    return file.errorString();
}

} // namespace

bool openForWriting(QSaveFile &file, const QString &role, QString &error)
{
    const QFileInfo info(file.fileName());
    if (info.exists() && !info.isFile()) {
        // Replacing a device or a pipe by a regular file is never what was meant.
        error = QStringLiteral("%1 %2: exists and is not a regular file").arg(role, quoted(file.fileName()));
        return false;
    }
    // Unbuffered: a write that fails shows at once, with its errno.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = cannotWrite(role, file, openFailure(file));
        return false;
    }
    return true;
}

bool checkFormatHolds(const QString &outputPath, const Encoding &encoding, QSize picture, QString &error)
{
    // The encoders' own limits: libjpeg's JPEG_MAX_DIMENSION, libwebp's WEBP_MAX_DIMENSION.
    const int largest = isJpeg(encoding) ? 65500 : encoding.format == "webp" ? 16383 : INT_MAX;
    if (picture.width() <= largest && picture.height() <= largest) {
        return true;
    }
    error = QStringLiteral("OUTPUT %1: the %2 format stores at most %3 pixels a side, not the %4 picture; choose a "
                           "format that holds it")
                .arg(quoted(outputPath), QString::fromLatin1(encoding.format))
                .arg(largest)
                .arg(sizeText(picture));
    return false;
}

bool writePicture(QSaveFile &output, const QImage &picture, const Encoding &encoding, QString &error)
{
    const QString role = QStringLiteral("OUTPUT");
    // Encoded in memory first: the writer's own reports of a full disk are
    // vague, and a picture some format would shrink (icons stop at 256
    // pixels) is refused before OUTPUT is touched.
    QBuffer encoded;
    encoded.open(QIODevice::WriteOnly);
    QString reason;
    if (!encodePicture(encoded, picture, encoding, reason)) {
        output.cancelWriting();
        error = cannotWrite(role, output, reason);
        return false;
    }
    const QSize stored = storedSize(encoded.data(), encoding.format);
    if (stored.isValid() && stored != picture.size()) {
        output.cancelWriting();
        error = QStringLiteral("%1 %2: the %3 format would store %4 of the %5 picture; choose a format that holds it")
                    .arg(role, quoted(output.fileName()), QString::fromLatin1(encoding.format), sizeText(stored),
                         sizeText(picture.size()));
        return false;
    }
    return writeBytes(output, role, encoded.data(), error);
}

bool writeBytes(QSaveFile &file, const QString &role, const QByteArray &bytes, QString &error)
{
    // Qt takes a short write (a full disk, a file-size limit) for a success
    // and would commit the cut file; errno still says why the system stopped.
    errno = 0;
    if (file.write(bytes) != bytes.size()) {
        error = cannotWrite(role, file, systemReason(file));
        file.cancelWriting();
        return false;
    }
    errno = 0;
    if (!file.commit()) {
        error = cannotWrite(role, file, systemReason(file));
        return false;
    }
    return true;
}
