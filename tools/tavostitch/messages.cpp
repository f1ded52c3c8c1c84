#include "messages.h"

#include <QDir>
#include <QMutex>

#include <cstdlib>

namespace {

QMutex warningsMutex;
QStringList warnings;
thread_local ThreadWarnings *threadWarnings = nullptr;

void keepQtWarning(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        printLine(stderr, message);
        std::abort();
    }
    if (type != QtDebugMsg && type != QtInfoMsg) {
        ThreadWarnings::keep(message.simplified());
        const QMutexLocker lock(&warningsMutex);
        warnings.append(message.simplified());
    }
}

} // namespace

QString printable(const QString &text)
{
    QString shown;
    for (const char32_t c : text.toUcs4()) {
        if (QChar::isPrint(c)) {
            shown += QString::fromUcs4(&c, 1);
        } else {
            shown += QStringLiteral("\\u{%1}").arg(uint(c), 4, 16, QLatin1Char('0'));
        }
    }
    return shown;
}

void ThreadWarnings::keep(const QString &warning)
{
    if (threadWarnings) {
        threadWarnings->m_warnings.append(warning);
    }
}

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

QString quoted(const QString &path)
{
    return QLatin1Char('\'') + printable(QDir::toNativeSeparators(path)) + QLatin1Char('\'');
}

QString excerpt(const QString &text)
{
    constexpr qsizetype shownLength = 40;
    const QList<uint> characters = text.toUcs4();
    if (characters.size() <= shownLength) {
        return printable(text);
    }
    return printable(QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()), shownLength))
           + QStringLiteral("...");
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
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

StepTimer::StepTimer(bool quiet) : m_quiet(quiet)
{
    m_timer.start();
}

double StepTimer::done(const QString &what)
{
    const double elapsed = double(m_timer.nsecsElapsed()) / 1e6;
    m_timer.restart();
    if (!m_quiet) {
        printLine(stdout, QStringLiteral("%1 (%2 ms)").arg(what).arg(qRound64(elapsed)));
    }
    return elapsed;
}
