/*
 * Checks the arguments, lays the image out as PNG rows, deflates them and only then writes to the
 * device. A failure in any step before the last therefore leaves the device without a byte from
 * this call. The overload for a file name runs the device overload on a QSaveFile and commits it
 * only after success, putting the file name in front of any reason it passes on.
 */
#include "tavostitchingpngwriter.h"

#include "png/tavostitchingpngrows.h"
#include "png/tavostitchingpngstream.h"

#include <QIODevice>
#include <QImage>
#include <QSaveFile>

namespace {

// Returns false in every case, so that a caller can set the reason and leave in one statement.
bool fail(QString *error, const QString &reason)
{
    if (error) {
        *error = reason;
    }
    return false;
}

bool checkArguments(const QImage &image, int level, QString *error)
{
    if (image.isNull()) {
        return fail(error, QStringLiteral("the image is null"));
    }
    // The -1 by which zlib means its default level is refused too.
    if (level < 0 || level > 9) {
        return fail(error, QStringLiteral("PNG level %1 is outside 0 to 9").arg(level));
    }
    return true;
}

} // namespace

bool TavoStitchingPngWriter::write(const QImage &image, QIODevice *device, int level, QString *error)
{
    if (!checkArguments(image, level, error)) {
        return false;
    }
    if (!device || !device->isWritable()) {
        return fail(error, QStringLiteral("the output device is not open for writing"));
    }
    TavoStitchingPngRows::Layout layout;
    if (!TavoStitchingPngRows::layoutFor(image, &layout)) {
        return fail(error, QStringLiteral("out of memory converting the %1 x %2 image")
                               .arg(image.width())
                               .arg(image.height()));
    }
    TavoStitchingPngStream::DeflatedRows rows;
    if (!rows.deflate(layout, level)) {
        return fail(error, QStringLiteral("out of memory compressing the image"));
    }
    if (!TavoStitchingPngStream::writePng(device, image, layout, rows)) {
        const QString reason = device->errorString();
        return fail(error, QStringLiteral("writing the PNG failed: %1")
                               .arg(reason.isEmpty() ? QStringLiteral("unknown error") : reason));
    }
    return true;
}

bool TavoStitchingPngWriter::write(const QImage &image, const QString &fileName, int level, QString *error)
{
    // Tested before the file is opened, though the device overload tests again: a null image or
    // level 10 then creates no temporary file.
    if (!checkArguments(image, level, error)) {
        return false;
    }
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        return fail(error, QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString()));
    }
    QString reason;
    if (!write(image, &file, level, &reason)) {
        file.cancelWriting();
        return fail(error, QStringLiteral("cannot write %1: %2").arg(fileName, reason));
    }
    // Buffered data is flushed here, so a full disk may show up only now.
    if (!file.commit()) {
        return fail(error, QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString()));
    }
    return true;
}
