// What the tool prints: one-line messages, the steps' progress lines, and
// the warnings Qt's image plugins give instead of errors.
#ifndef MESSAGES_H
#define MESSAGES_H

#include <QElapsedTimer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdio>

enum ExitStatus { Success = 0, Failure = 1, Usage = 2 };

void printLine(std::FILE *stream, const QString &text);

// Prints "tavostitch: message" on standard error and returns status.
int fail(ExitStatus status, const QString &message);

// path with the platform's separators and the characters a terminal would
// not show as they are (control and format characters, line and paragraph
// separators) written as \u{XXXX}: for the step lines.
QString printable(const QString &path);

// 'path', shown as printable() shows it: for messages.
QString quoted(const QString &path);

// A piece of an input file for a message, its characters shown as quoted()
// shows them, cut after length characters of what is shown (then followed
// by "..."), so that a hostile file can neither break the message's line
// nor fill the screen.
QString excerpt(const QString &text, qsizetype length = 40);

// "W x H"
QString sizeText(QSize size);

// "1 photo", "5 photos"
QString photoCount(int count);

// Bytes in megabytes (MiB) as a message gives them: a need rounded up, what
// is free rounded down, so that the figures never hide the gap.
quint64 mebibytesNeeded(quint64 bytes);
quint64 mebibytesFree(quint64 bytes);

// Routes Qt's messages into the warning list below; a fatal one is printed
// and aborts, as Qt's own handler does.
void collectQtWarnings();

// The warnings collected so far, oldest first.
QStringList qtWarnings();

// Adds warnings that came another way than Qt's message handler.
void addWarnings(const QStringList &more);

// Also keeps, apart, the Qt warnings given in the calling thread while it
// lives: what one decoder said about one file.
class ThreadWarnings
{
public:
    ThreadWarnings();
    ~ThreadWarnings();
    ThreadWarnings(const ThreadWarnings &) = delete;
    ThreadWarnings &operator=(const ThreadWarnings &) = delete;

    const QStringList &warnings() const { return m_warnings; }

    // The warning goes to the innermost collection of the calling thread.
    static void keep(const QString &warning);

private:
    QStringList m_warnings;
    ThreadWarnings *m_outer;
};

// While it lives, what anything in the process writes to stream (stdout or
// stderr: libpng's own error lines, the feature library's log and its
// thread pool's warnings) goes to a temporary file instead, so that one
// fault gives one line and -q silences what others print. Inactive, it
// changes nothing.
class StreamCapture
{
public:
    explicit StreamCapture(std::FILE *stream, bool active = true);
    ~StreamCapture() { finish(); }
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    // Restores the stream; returns the lines written to it meanwhile.
    QStringList finish();

private:
    std::FILE *m_stream;
    std::FILE *m_file = nullptr;
    int m_saved = -1;
};

// reason, followed by Qt's last warning in brackets when there is one: for a
// failure whose own report is vague.
QString withQtWarning(const QString &reason);

// A line that rewrites itself on a terminal: "blend: photo 3 of 5". Shown
// on standard error when it is a terminal and the run is not quiet; cleared
// when done.
class ProgressLine
{
public:
    explicit ProgressLine(bool quiet);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void show(const QString &text);
    void clear();

private:
    bool m_shown;
    bool m_used = false;
};

class StepTimer
{
public:
    explicit StepTimer(bool quiet);

    // Prints what the step did and how long it took since the previous
    // step; returns that time in milliseconds.
    double done(const QString &what);
    // The time since the previous step, in milliseconds, printing nothing:
    // for a step that failed.
    double lap();

private:
    bool m_quiet;
    QElapsedTimer m_timer;
};

#endif
