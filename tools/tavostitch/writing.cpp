#include "writing.h"

#include "messages.h"

#include <QImageWriter>

namespace {

// Qt's default of 75 is too low for photographs.
constexpr int defaultJpegQuality = 95;

void configure(QImageWriter &writer, const Encoding &encoding)
{
    if (encoding.format == "jpeg" || encoding.format == "jpg") {
        writer.setQuality(encoding.quality >= 0 ? encoding.quality : defaultJpegQuality);
    } else if (encoding.format == "webp") {
        writer.setQuality(encoding.quality);
    } else if (encoding.format == "png") {
        // Qt's PNG writer takes zlib's level as a quality, level =
        // (100 - quality) * 9 / 91 rounded down; this quality gives level back.
        writer.setQuality(100 - (91 * encoding.pngLevel + 8) / 9);
    }
}

QString cannotWrite(const QString &role, const QSaveFile &file, const QString &reason)
{
    return QStringLiteral("%1 %2: cannot be written: %3").arg(role, quoted(file.fileName()), reason);
}

} // namespace

bool openForWriting(QSaveFile &file, const QString &role, QString &error)
{
    if (!file.open(QIODevice::WriteOnly)) {
        error = cannotWrite(role, file, file.errorString());
        return false;
    }
    return true;
}

bool writePicture(QSaveFile &output, const QImage &picture, const Encoding &encoding, QString &error)
{
    const QString role = QStringLiteral("OUTPUT");
    QImageWriter writer(&output, encoding.format);
    configure(writer, encoding);
    if (!writer.write(picture)) {
        output.cancelWriting();
        error = cannotWrite(role, output, withQtWarning(writer.errorString()));
        return false;
    }
    if (!output.commit()) {
        error = cannotWrite(role, output, output.errorString());
        return false;
    }
    return true;
}

bool writeText(QSaveFile &file, const QString &role, const QByteArray &text, QString &error)
{
    if (file.write(text) != text.size()) {
        error = cannotWrite(role, file, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        error = cannotWrite(role, file, file.errorString());
        return false;
    }
    return true;
}
