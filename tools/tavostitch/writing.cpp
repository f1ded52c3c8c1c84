#include "writing.h"

#include "messages.h"

#include <QImageWriter>

namespace {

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

bool writePicture(QSaveFile &output, const QImage &picture, const QByteArray &format, QString &error)
{
    const QString role = QStringLiteral("OUTPUT");
    QImageWriter writer(&output, format);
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
