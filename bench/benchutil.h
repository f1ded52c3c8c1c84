// Shared pieces of the benchmarks: the test views cut from a real photo,
// median timing, peak memory and a copy at full memory bandwidth.
#ifndef BENCHUTIL_H
#define BENCHUTIL_H

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTransform>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace Bench {

struct Views {
    QImage source;
    QImage reference;
    QTransform sourceToReference;
};

// Two width x height views of the seeding photo, the source starting
// overlap-fraction of the width before the reference ends: the source's
// pixel (x, y) is the photo's (x + shift, y), so the homography is a pure
// translation by shift. The photo is scaled up to hold both views.
inline Views translatedViews(int width, int height, double overlap)
{
    const QImage photo(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/photos/seeding_by_Clements_Engelhardt.jpg"));
    const int shift = int(width * (1.0 - overlap));
    const QSize needed(width + shift, height);
    const QImage scaled = photo.scaled(needed, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_ARGB32);
    Views views;
    views.reference = scaled.copy(0, 0, width, height);
    views.source = scaled.copy(shift, 0, width, height);
    views.sourceToReference = QTransform::fromTranslate(shift, 0);
    return views;
}

// One timed call, in milliseconds.
inline double milliseconds(const std::function<void()> &call)
{
    QElapsedTimer timer;
    timer.start();
    call();
    return timer.nsecsElapsed() / 1e6;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median of runs timed calls after one warm-up, in milliseconds.
inline double medianMilliseconds(int runs, const std::function<void()> &call)
{
    call();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        times.push_back(milliseconds(call));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A memory figure of this process from /proc/self/status (VmRSS, VmHWM), in
// MiB; 0 when it cannot be read.
inline double statusMiB(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return 0;
    }
    char line[256];
    double kib = 0;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            kib = std::atof(line + length + 1);
        }
    }
    std::fclose(status);
    return kib / 1024;
}

inline double peakResidentMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// A field of a /proc file in kB ("VmHWM:" of /proc/self/status,
// "MemAvailable:" of /proc/meminfo); 0 when it cannot be read.
inline long procFieldKiB(const char *path, const char *field)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(int(std::strlen(field))).trimmed().split(' ').first().toLong();
        }
    }
    return 0;
}

// Resets the process's resident high-water mark (VmHWM) to its current use
// and returns that use in kB, so that VmHWM minus it is the peak of what
// follows.
inline long resetPeakResidentKiB()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
        clear.close();
    }
    return procFieldKiB("/proc/self/status", "VmRSS:");
}

// A copy of bytes: one read and one write pass, split into contiguous bands
// over the team when it runs on more than one thread.
inline void parallelCopy(unsigned char *to, const unsigned char *from, std::size_t bytes)
{
    const long long bands = 256;
#pragma omp parallel for schedule(static)
    for (long long band = 0; band < bands; ++band) {
        const std::size_t begin = bytes * std::size_t(band) / bands;
        const std::size_t end = bytes * std::size_t(band + 1) / bands;
        std::memcpy(to + begin, from + begin, end - begin);
    }
}

} // namespace Bench

#endif
