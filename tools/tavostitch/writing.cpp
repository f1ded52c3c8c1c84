#include "writing.h"

#include "messages.h"

#include <QImageWriter>

namespace {

QString cannotWrite(const QSaveFile &output, const QString &reason)
{
    return QStringLiteral("OUTPUT %1: cannot be written: %2").arg(quoted(output.fileName()), reason);
}

} // namespace

bool openOutput(QSaveFile &output, QString &error)
{
    if (!output.open(QIODevice::WriteOnly)) {
        error = cannotWrite(output, output.errorString());
        return false;
    }
    return true;
}

bool writePicture(QSaveFile &output, const QImage &picture, const QByteArray &format, QString &error)
{
    QImageWriter writer(&output, format);
    if (!writer.write(picture)) {
        output.cancelWriting();
        error = cannotWrite(output, withQtWarning(writer.errorString()));
        return false;
    }
    if (!output.commit()) {
        error = cannotWrite(output, output.errorString());
        return false;
    }
    return true;
}
