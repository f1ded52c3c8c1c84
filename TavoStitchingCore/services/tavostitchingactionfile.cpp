#include "services/tavostitchingactionfile.h"

#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QRegularExpression>
#include <QStringConverter>
#include <QXmlStreamReader>

#include <optional>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A real editor's action file holds a few hundred actions; these bounds let
// one of 100 000 actions and more load, and keep a hostile or broken file
// from costing unbounded time or memory. The DOM needs about 4 KB per
// action of four attributes in a 64-bit build (measured) and slows down
// quadratically with depth; the depth is libxml2's default limit.
constexpr qint64 maxFileBytes = 64 * 1024 * 1024;
constexpr int maxDepth = 256;
constexpr qint64 maxElements = 200000;
// Comments, processing instructions and text other than white space: the
// DOM keeps each as a node of its own.
constexpr qint64 maxOtherNodes = 200000;
// The stream reader compares every attribute of a tag, and every attribute
// default of a declaration, with all earlier ones: one tag of 100 000
// attributes kept the two readings of the load busy for 50 s. With at most
// 64 a tag and 10^6 in all, both stay well under a second.
constexpr int maxAttributesPerElement = 64;
constexpr qint64 maxAttributes = 1000000;

// Opens path for reading only when it names a regular file. A FIFO would
// block the open until a writer comes, a device may never end; both are
// refused at once with reason saying what the path names.
#if defined(Q_OS_UNIX)
QString notRegularReason(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return QObject::tr("it is a directory, not a regular file");
    }
    if (S_ISFIFO(mode)) {
        return QObject::tr("it is a FIFO, not a regular file");
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return QObject::tr("it is a device, not a regular file");
    }
    if (S_ISSOCK(mode)) {
        return QObject::tr("it is a socket, not a regular file");
    }
    return QObject::tr("it is not a regular file");
}

bool openRegularFile(QFile &file, const QString &path, QString &reason)
{
    // A Qt resource lives in memory, where nothing can block.
    if (!QFileInfo(path).isNativePath()) {
        file.setFileName(path);
        return file.open(QIODevice::ReadOnly);
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat status;
    if (::stat(native.constData(), &status) == 0 && !S_ISREG(status.st_mode)) {
        reason = notRegularReason(status.st_mode);
        return false;
    }
    // Without blocking and checked again on the descriptor, in case the path
    // was replaced by a FIFO since the check above.
    const int descriptor = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        reason = notRegularReason(status.st_mode);
        ::close(descriptor);
        return false;
    }
    return file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
}
#else
bool openRegularFile(QFile &file, const QString &path, QString &reason)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        reason = info.isDir() ? QObject::tr("it is a directory, not a regular file")
                              : QObject::tr("it is not a regular file");
        return false;
    }
    file.setFileName(path);
    return file.open(QIODevice::ReadOnly);
}
#endif

// Reads at most maxFileBytes + 1 bytes, so that a file that grows while it
// is read is noticed without reading all of it. Piece by piece: a read with
// a limit sets aside the whole limit first, 64 MB for a file of a few
// kilobytes, which a 32-bit process may not have in one block.
bool readBounded(QFile &file, QByteArray &data)
{
    data.clear();
    char piece[16 * 1024];
    while (data.size() <= maxFileBytes) {
        const qint64 wanted = qMin<qint64>(qint64(sizeof piece), maxFileBytes + 1 - data.size());
        const qint64 got = file.read(piece, wanted);
        if (got <= 0) {
            break;
        }
        data.append(piece, qsizetype(got));
    }
    return data.size() <= maxFileBytes;
}

// The encoding named in the XML declaration at the start of text, if any.
QString declaredEncoding(QStringView text)
{
    static const QRegularExpression declaration(
        QStringLiteral(R"re(^<\?xml\s+version\s*=\s*(?:"[^"]*"|'[^']*')\s+encoding\s*=\s*(?:"([^"]*)"|'([^']*)'))re"));
    // A declaration is a line long; looking further only costs time.
    const QRegularExpressionMatch match = declaration.match(text.first(qMin<qsizetype>(text.size(), 1024)));
    return match.hasMatch() ? match.captured(1) + match.captured(2) : QString();
}

// Decodes the file as the XML reader would: a byte order mark or the first
// character tells UTF-16 and UTF-32, the declaration names any other
// encoding, UTF-8 is the default, and a byte sequence that the encoding
// does not allow makes the document unreadable. The readers then get the
// text with its encoding settled, so that the bounds below are checked on
// exactly what they read. False, with reason, when the file cannot be
// decoded.
bool decodeDocument(const QByteArray &data, QString &text, QString &reason)
{
    const QStringConverter::Encoding detected =
        QStringConverter::encodingForData(data, u'<').value_or(QStringConverter::Utf8);
    QStringDecoder decoder(detected);
    text = decoder.decode(data);
    const QString declared = declaredEncoding(text);
    const QByteArray declaredName = declared.toLatin1();
    if (!declared.isEmpty() && QStringConverter::encodingForName(declaredName.constData()) != detected) {
        decoder = QStringDecoder(declaredName.constData());
        if (!decoder.isValid()) {
            reason = QObject::tr("the encoding %1 is not supported").arg(declared);
            return false;
        }
        text = decoder.decode(data);
    }
    if (decoder.hasError()) {
        reason = QObject::tr("it is not valid %1").arg(QString::fromLatin1(decoder.name()));
        return false;
    }
    return true;
}

// The index just past the first marker at or after from; the end of text
// when there is none.
qsizetype pastMarker(QStringView text, qsizetype from, QStringView marker)
{
    const qsizetype at = text.indexOf(marker, from);
    return at < 0 ? text.size() : at + marker.size();
}

// The index just past the quoted literal that starts at from.
qsizetype pastQuoted(QStringView text, qsizetype from)
{
    return pastMarker(text, from + 1, text.sliced(from, 1));
}

// Walks a document type declaration starting at from. Returns the index
// past it, or -1 when its internal subset declares anything: entities can
// expand exponentially or name other files, attribute defaults reach the
// reader's quadratic comparison, and an action file needs none of them.
qsizetype pastDocumentType(QStringView text, qsizetype from)
{
    bool inSubset = false;
    qsizetype at = from + 2;
    while (at < text.size()) {
        const QChar c = text.at(at);
        const QStringView rest = text.sliced(at);
        if (c == u'"' || c == u'\'') {
            at = pastQuoted(text, at);
        } else if (c == u'[') {
            inSubset = true;
            ++at;
        } else if (c == u']') {
            inSubset = false;
            ++at;
        } else if (c == u'>' && !inSubset) {
            return at + 1;
        } else if (inSubset && rest.startsWith(u"<!--")) {
            at = pastMarker(text, at + 4, u"-->");
        } else if (inSubset && rest.startsWith(u"<?")) {
            at = pastMarker(text, at + 2, u"?>");
        } else if (inSubset && (rest.startsWith(u"<!") || c == u'%')) {
            return -1;
        } else {
            ++at;
        }
    }
    return at;
}

// Counts the elements and the attributes of every start tag in one pass over
// the text, before any XML reader sees it, and refuses declarations in the
// document type; see the bounds above for why. Markup is told apart as the
// XML grammar does, so that comments, CDATA sections and quoted values hide
// nothing.
bool checkMarkup(QStringView text, QString &reason)
{
    qint64 elements = 0;
    qint64 attributes = 0;
    qsizetype at = 0;
    while ((at = text.indexOf(u'<', at)) >= 0) {
        const QStringView rest = text.sliced(at);
        if (rest.startsWith(u"<!--")) {
            at = pastMarker(text, at + 4, u"-->");
        } else if (rest.startsWith(u"<![CDATA[")) {
            at = pastMarker(text, at + 9, u"]]>");
        } else if (rest.startsWith(u"<?")) {
            at = pastMarker(text, at + 2, u"?>");
        } else if (rest.startsWith(u"<!")) {
            at = pastDocumentType(text, at);
            if (at < 0) {
                reason = QObject::tr("its document type holds declarations");
                return false;
            }
        } else if (rest.startsWith(u"</")) {
            at = pastMarker(text, at + 2, u">");
        } else {
            // A start tag: each attribute has one '=' outside the quotes.
            if (++elements > maxElements) {
                reason = QObject::tr("it holds more than %1 elements").arg(maxElements);
                return false;
            }
            int inTag = 0;
            ++at;
            while (at < text.size()) {
                const QChar c = text.at(at);
                if (c == u'"' || c == u'\'') {
                    at = pastQuoted(text, at);
                    continue;
                }
                if (c == u'>' || c == u'<') {
                    break;
                }
                if (c == u'=') {
                    if (++inTag > maxAttributesPerElement) {
                        reason = QObject::tr("an element has more than %1 attributes").arg(maxAttributesPerElement);
                        return false;
                    }
                    if (++attributes > maxAttributes) {
                        reason = QObject::tr("it holds more than %1 attributes").arg(maxAttributes);
                        return false;
                    }
                }
                ++at;
            }
        }
    }
    return true;
}

// Walks the document once with the stream reader the DOM builder uses and
// accepts it only when it is well-formed and within the bounds above.
// reason names the bound a document breaks; it stays empty for a document
// that is not well-formed, whose parser message is not shown.
bool checkDocument(const QString &text, QString &reason)
{
    if (!checkMarkup(text, reason)) {
        return false;
    }
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    int depth = 0;
    qint64 otherNodes = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            if (!reader.entityDeclarations().isEmpty()) {
                reason = QObject::tr("its document type holds declarations");
                return false;
            }
            break;
        case QXmlStreamReader::StartElement:
            if (++depth > maxDepth) {
                reason = QObject::tr("its elements nest deeper than %1 levels").arg(maxDepth);
                return false;
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::Characters:
            // The DOM drops text that is white space only, the indentation
            // between the elements of a pretty-printed file.
            if (reader.isWhitespace() && !reader.isCDATA()) {
                break;
            }
            Q_FALLTHROUGH();
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
        case QXmlStreamReader::EntityReference:
            if (++otherNodes > maxOtherNodes) {
                reason = QObject::tr("it holds more than %1 comments, processing instructions and text sections")
                             .arg(maxOtherNodes);
                return false;
            }
            break;
        default:
            break;
        }
    }
    return !reader.hasError();
}

// The quoted message, and after it the reason when there is one.
QString withReason(const QString &message, const QString &reason)
{
    return reason.isEmpty() ? message : message + QLatin1String(": ") + reason;
}

} // namespace

bool TavoStitchingActionFile::read(const QString &path, QDomDocument &document, QString &refusal)
{
    // One message for one fault: a file that cannot be opened is not parsed
    // as well. Binary mode: the XML reader normalises line ends itself,
    // while text mode drops every 0x0D byte and so corrupts UTF-16 files
    // (U+010D and the like).
    QFile file;
    QString reason;
    if (!openRegularFile(file, path, reason)) {
        refusal = withReason(QObject::tr("Cannot open file %1").arg(path), reason);
        return false;
    }

    QByteArray data;
    const bool withinSize = readBounded(file, data);
    file.close();
    QString text;
    QDomDocument parsed;
    if (!withinSize) {
        reason = QObject::tr("it is larger than %1 MiB").arg(maxFileBytes / (1024 * 1024));
    } else if (decodeDocument(data, text, reason) && checkDocument(text, reason)) {
        data.clear();
        if (parsed.setContent(text, false)) {
            document = parsed;
            return true;
        }
    }
    refusal = withReason(QObject::tr("Parsing error for file %1").arg(path), reason);
    return false;
}
