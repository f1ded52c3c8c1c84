/*
 * Builds the program's messages and gathers what Qt and other libraries report. Qt's warnings
 * enter through keepQtWarning once collectQtWarnings has installed it, and go both to a list for
 * the whole process, guarded by a mutex, and to the current thread's innermost ThreadWarnings.
 * StreamCapture points a C stream's descriptor at a temporary file until finish restores it and
 * returns the lines, which a caller may pass to addWarnings. ProgressLine and StepTimer report on
 * running work.
 */
#include "messages.h"

#include <QDir>
#include <QMutex>

#include <cstdlib>
#include <limits>

#include <unistd.h>

namespace {

QMutex warningsMutex;
QStringList warnings;
thread_local ThreadWarnings *threadWarnings = nullptr;

void keepQtWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Printed at once, since the abort would lose anything merely kept in the list.
    if (type == QtFatalMsg) {
        printLine(stderr, message);
        std::abort();
    }
    // Tested by name: QtInfoMsg has the highest number in QtMsgType, so a comparison by order
    // would let it through.
    if (type != QtDebugMsg && type != QtInfoMsg) {
        ThreadWarnings::keep(message.simplified());
        const QMutexLocker lock(&warningsMutex);
        warnings.append(message.simplified());
    }
}

} // namespace

void ThreadWarnings::keep(const QString &warning)
{
    if (threadWarnings) {
        threadWarnings->m_warnings.append(warning);
    }
}

// Objects nest within a thread: a warning reaches only the innermost, and the destructor brings
// the outer one back. They must therefore end in reverse order, on the thread that made them, as
// local variables do.
ThreadWarnings::ThreadWarnings() : m_outer(threadWarnings)
{
    threadWarnings = this;
}

ThreadWarnings::~ThreadWarnings()
{
    threadWarnings = m_outer;
}

void printLine(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int fail(ExitStatus status, const QString &message)
{
    printLine(stderr, QStringLiteral("tavostitch: ") + message);
    return status;
}

QString printable(const QString &path)
{
    return excerpt(QDir::toNativeSeparators(path), std::numeric_limits<qsizetype>::max());
}

QString quoted(const QString &path)
{
    return QLatin1Char('\'') + printable(path) + QLatin1Char('\'');
}

// The length is tested before each character, on the text already escaped: with length 3, "abc"
// stays whole and "abcd" gives "abc...". An escape is never cut, so the result can run past
// length.
QString excerpt(const QString &text, qsizetype length)
{
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (shown.size() >= length) {
            return shown + QStringLiteral("...");
        }
        const QChar unit = text[i];
        if (unit.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            const char32_t c = QChar::surrogateToUcs4(unit, text[i + 1]);
            ++i;
            shown += QChar::isPrint(c) ? QString::fromUcs4(&c, 1)
                                       : QStringLiteral("\\u{%1}").arg(uint(c), 4, 16, QLatin1Char('0'));
        } else if (unit.isSurrogate()) {
            // A byte of a file name that is not UTF-8 (see filenames.h), or
            // any other lone surrogate: shown by its number.
            const uint code = unit.unicode();
            // The low byte is the file name's own: 0xdce9 - 0xdc00 = 0xe9, shown as \x{e9}.
            shown += code >= 0xdc80 && code <= 0xdcff
                         ? QStringLiteral("\\x{%1}").arg(code - 0xdc00, 2, 16, QLatin1Char('0'))
                         : QStringLiteral("\\u{%1}").arg(code, 4, 16, QLatin1Char('0'));
        } else {
            shown += unit.isPrint() ? QString(unit)
                                    : QStringLiteral("\\u{%1}").arg(unit.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return shown;
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
}

QString photoCount(int count)
{
    return count == 1 ? QStringLiteral("1 photo") : QStringLiteral("%1 photos").arg(count);
}

quint64 mebibytesNeeded(quint64 bytes)
{
    // Rounded up, while mebibytesFree rounds down, so a small shortfall still shows: 10.2 needed
    // against 10.1 free reads 11 against 10. Adding before dividing could overflow.
    return bytes / (1 << 20) + (bytes % (1 << 20) != 0 ? 1 : 0);
}

quint64 mebibytesFree(quint64 bytes)
{
    return bytes / (1 << 20);
}

void collectQtWarnings()
{
    qInstallMessageHandler(keepQtWarning);
}

QStringList qtWarnings()
{
    const QMutexLocker lock(&warningsMutex);
    return warnings;
}

void addWarnings(const QStringList &more)
{
    const QMutexLocker lock(&warningsMutex);
    warnings += more;
}

QString withQtWarning(const QString &reason)
{
    const QStringList all = qtWarnings();
    return all.isEmpty() ? reason : reason + QStringLiteral(" (") + all.constLast() + QLatin1Char(')');
}

StreamCapture::StreamCapture(std::FILE *stream, bool active) : m_stream(stream)
{
    if (!active) {
        return;
    }
    // Text buffered earlier belongs to the real stream and must leave before the descriptor
    // changes.
    std::fflush(m_stream);
    m_file = std::tmpfile();
    // From here m_saved >= 0 means that the stream is redirected; if a call fails, output goes on
    // as before.
    m_saved = m_file ? ::dup(::fileno(m_stream)) : -1;
    if (m_saved >= 0 && ::dup2(::fileno(m_file), ::fileno(m_stream)) < 0) {
        ::close(m_saved);
        m_saved = -1;
    }
}

// A second call finds nothing to restore and returns an empty list.
QStringList StreamCapture::finish()
{
    QStringList lines;
    if (m_saved >= 0) {
        // What waits in the stream's buffer was written while captured.
        std::fflush(m_stream);
        ::dup2(m_saved, ::fileno(m_stream));
        ::close(m_saved);
        m_saved = -1;
        std::rewind(m_file);
        // A longer line arrives in pieces of at most 511 bytes, each an entry of its own.
        char line[512];
        while (std::fgets(line, sizeof line, m_file)) {
            const QString text = QString::fromLocal8Bit(line).simplified();
            if (!text.isEmpty()) {
                lines << text;
            }
        }
    }
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    return lines;
}

ProgressLine::ProgressLine(bool quiet) : m_shown(!quiet && ::isatty(STDERR_FILENO)) {}

void ProgressLine::show(const QString &text)
{
    if (m_shown) {
        // The escape sequence erases what a longer earlier text left to the right.
        std::fprintf(stderr, "\r%s\033[K", text.toLocal8Bit().constData());
        std::fflush(stderr);
        m_used = true;
    }
}

void ProgressLine::clear()
{
    if (m_used) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_used = false;
    }
}

StepTimer::StepTimer(bool quiet) : m_quiet(quiet)
{
    m_timer.start();
}

double StepTimer::lap()
{
    const double elapsed = double(m_timer.nsecsElapsed()) / 1e6;
    m_timer.restart();
    return elapsed;
}

// The clock restarts even when quiet, and before printing, so the printing counts towards the next
// step.
double StepTimer::done(const QString &what)
{
    const double elapsed = lap();
    if (!m_quiet) {
        printLine(stdout, QStringLiteral("%1 (%2 ms)").arg(what).arg(qRound64(elapsed)));
    }
    return elapsed;
}
