/*
 * Carries file names between raw bytes and QString without loss, and reaches files by those bytes.
 * keptBytes() decodes UTF-8 by hand and puts each undecodable byte in a lone low surrogate;
 * nativeName() reverses this for stat and open. inputKind() and openInput() leave resource paths
 * to Qt, as the system knows no such files.
 */
#include "filenames.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Added to a byte to escape it: 0xe9 is kept as U+DCE9.
constexpr char16_t escapedByte = 0xdc00;

bool isResource(const QString &path)
{
    return path.startsWith(QLatin1String(":/"));
}

// The length of the UTF-8 sequence at bytes[i] and its code point; 0 when
// the bytes there are not one (an overlong form, a surrogate, beyond
// U+10FFFF, cut short).
int utf8Sequence(const QByteArray &bytes, qsizetype i, char32_t &code)
{
    const auto byte = [&](qsizetype k) { return uchar(bytes[k]); };
    const uchar lead = byte(i);
    const int length = lead < 0x80              ? 1
                       : (lead & 0xe0) == 0xc0 ? 2
                       : (lead & 0xf0) == 0xe0 ? 3
                       : (lead & 0xf8) == 0xf0 ? 4
                                               : 0;
    if (length == 0 || i + length > bytes.size()) {
        return 0;
    }
    // The mask drops the length bits of the lead byte: for three bytes 0x7f >> 3 is 0x0f, so 0xe2
    // gives 2.
    code = length == 1 ? lead : lead & (0x7f >> length);
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(i + k) & 0x3f);
    }
    // Indexed by length, the smallest code that needs that many bytes: 0xc0 0x80 decodes to 0,
    // below 0x80, and is refused, or nativeName() would give back one byte for two.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return 0;
    }
    return length;
}

QString keptBytes(const QByteArray &bytes)
{
    QString name;
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t code = 0;
        const int length = utf8Sequence(bytes, i, code);
        if (length == 0) {
            name += QChar(char16_t(escapedByte + uchar(bytes[i])));
            // Step one byte only, since a valid sequence may start at the next one.
            ++i;
            continue;
        }
        // Not through a decoder of Qt's, which would drop a leading U+FEFF.
        if (QChar::requiresSurrogates(code)) {
            name += QChar(QChar::highSurrogate(code));
            name += QChar(QChar::lowSurrogate(code));
        } else {
            name += QChar(char16_t(code));
        }
        i += length;
    }
    return name;
}

} // namespace

QStringList commandLineArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << keptBytes(QByteArray(argv[i]));
    }
    return arguments;
}

QByteArray nativeName(const QString &name)
{
    QByteArray bytes;
    qsizetype start = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i].unicode();
        // A failed byte is at least 0x80, hence the range; a low surrogate after a high one is
        // half of a real character and stays in the text run.
        const bool escaped = unit >= escapedByte + 0x80 && unit <= escapedByte + 0xff
                             && !(i > 0 && name[i - 1].isHighSurrogate());
        if (escaped) {
            bytes += name.mid(start, i - start).toUtf8();
            bytes += char(unit - escapedByte);
            start = i + 1;
        }
    }
    return bytes + name.mid(start).toUtf8();
}

bool qtCanName(const QString &name)
{
    // Qt's encoding cannot give an escaped byte back, so the two differ for such a name.
    return nativeName(name) == QFile::encodeName(name);
}

InputKind inputKind(const QString &path)
{
    InputKind kind;
    if (isResource(path)) {
        const QFileInfo info(path);
        kind = {info.exists(), info.isDir(), info.isFile()};
        return kind;
    }
    struct stat status;
    if (::stat(nativeName(path).constData(), &status) == 0) {
        kind = {true, S_ISDIR(status.st_mode), S_ISREG(status.st_mode)};
    }
    return kind;
}

bool openInput(const QString &path, QFile &file, QString &reason)
{
    file.setFileName(path);
    if (isResource(path) || qtCanName(path)) {
        if (!file.open(QIODevice::ReadOnly)) {
            reason = file.errorString();
            return false;
        }
        return true;
    }
    const int descriptor = ::open(nativeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // AutoCloseHandle makes file own the descriptor, so closing file closes it.
    if (descriptor < 0 || !file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return false;
    }
    return true;
}
