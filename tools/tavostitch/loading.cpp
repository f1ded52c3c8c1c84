#include "loading.h"

#include "messages.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Large enough for a 256-megapixel photograph; Qt's own default stops at 256 MiB.
constexpr int imageAllocationLimitMiB = 1024;
// A homography file is a few lines; more is the wrong file (or /dev/zero).
constexpr qint64 homographyFileLimit = 1 << 20;

// What a decoder says when the data ended early or was lost (libjpeg's
// "Premature end of JPEG file", "Corrupt JPEG data: premature end of data
// segment", "... bad Huffman code", "... found marker 0xd9 instead of RST3"):
// the picture it returns is filled with grey where the data went missing.
// Extraneous bytes between markers lose nothing and pass.
bool reportsLostData(const QString &warning)
{
    for (const char *phrase : {"premature end", "bad huffman code", "bad arithmetic code", "instead of rst"}) {
        if (warning.contains(QLatin1String(phrase), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

// libpng prints its errors on standard error itself, besides the failure
// that Qt reports. While the photographs decode, standard error goes to a
// temporary file, so that one fault gives one line.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = m_file ? ::dup(STDERR_FILENO) : -1;
        if (m_saved >= 0 && ::dup2(::fileno(m_file), STDERR_FILENO) < 0) {
            ::close(m_saved);
            m_saved = -1;
        }
    }
    ~StandardErrorCapture() { finish(); }
    StandardErrorCapture(const StandardErrorCapture &) = delete;
    StandardErrorCapture &operator=(const StandardErrorCapture &) = delete;

    // Restores standard error; returns the lines written to it meanwhile.
    QStringList finish()
    {
        QStringList lines;
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
            std::rewind(m_file);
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

private:
    std::FILE *m_file = nullptr;
    int m_saved = -1;
};

// role names the file in messages: SOURCE, REFERENCE, photo.
bool loadImage(const QString &role, const QString &path, QImage &image, QString &error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        error = QStringLiteral("%1 %2: no such file").arg(role, quoted(path));
        return false;
    }
    if (info.isDir()) {
        error = QStringLiteral("%1 %2: is a directory, not an image file").arg(role, quoted(path));
        return false;
    }
    // A pipe or a device would block the open, or never end.
    if (!info.isFile()) {
        error = QStringLiteral("%1 %2: not a regular file").arg(role, quoted(path));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1 %2: cannot be read: %3").arg(role, quoted(path), file.errorString());
        return false;
    }
    file.close();
    // The two photographs decode side by side: this decoder's warnings are
    // told apart from the other's by the thread.
    const ThreadWarnings decoderWarnings;
    QImageReader reader(path);
    // Coordinates refer to the picture as viewers show it, the orientation tag applied.
    reader.setAutoTransform(true);
    QImage loaded;
    if (!reader.read(&loaded)) {
        const QStringList &warnings = decoderWarnings.warnings();
        error =
            QStringLiteral("%1 %2: not an image that Qt can decode: %3").arg(role, quoted(path), reader.errorString())
            + (warnings.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(warnings.constLast()));
        return false;
    }
    for (const QString &warning : decoderWarnings.warnings()) {
        if (reportsLostData(warning)) {
            error =
                QStringLiteral("%1 %2: the image data is cut short or damaged: %3").arg(role, quoted(path), warning);
            return false;
        }
    }
    image = loaded.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        error = QStringLiteral("%1 %2: out of memory converting the image").arg(role, quoted(path));
        return false;
    }
    return true;
}

} // namespace

bool loadPhotos(const QString &sourcePath, const QString &referencePath, Photos &photos, QString &error)
{
    QImageReader::setAllocationLimit(imageAllocationLimitMiB);
    StandardErrorCapture decoderOutput;
    QString sourceError;
    bool sourceLoaded = false;
    const auto loadSource = [&] {
        sourceLoaded = loadImage(QStringLiteral("SOURCE"), sourcePath, photos.source, sourceError);
    };
    std::thread sourceDecoder;
    try {
        sourceDecoder = std::thread(loadSource);
    } catch (const std::system_error &) {
        // No thread to be had: one after the other, then.
        loadSource();
    }
    const bool referenceLoaded = loadImage(QStringLiteral("REFERENCE"), referencePath, photos.reference, error);
    if (sourceDecoder.joinable()) {
        sourceDecoder.join();
    }
    const QStringList printed = decoderOutput.finish();
    if (!sourceLoaded) {
        error = sourceError;
    }
    // The printed lines belong to the one failure when there is one;
    // otherwise they are warnings like Qt's.
    if (!printed.isEmpty() && sourceLoaded != referenceLoaded) {
        error += QStringLiteral(" (%1)").arg(printed.join(QStringLiteral("; ")));
    } else {
        addWarnings(printed);
    }
    return sourceLoaded && referenceLoaded;
}

bool loadPhotoList(const QStringList &paths, QList<QImage> &photos, QString &error)
{
    QImageReader::setAllocationLimit(imageAllocationLimitMiB);
    const int count = int(paths.size());
    // Plain vectors: the threads write their own elements, never the lists' shared headers.
    std::vector<QImage> decoded(count);
    std::vector<QString> errors(count);
    std::vector<char> loaded(count, 0);
    StandardErrorCapture decoderOutput;
    std::atomic<int> next{0};
    const auto decode = [&] {
        for (int k = next++; k < count; k = next++) {
            loaded[k] = loadImage(QStringLiteral("photo"), paths[k], decoded[k], errors[k]);
        }
    };
    // A few decoders at once: each photo on one thread, the rest of the
    // machine for the next.
    std::vector<std::thread> decoders;
    const int wanted = std::min(count, std::max(1, QThread::idealThreadCount() / 2)) - 1;
    for (int t = 0; t < wanted; ++t) {
        try {
            decoders.emplace_back(decode);
        } catch (const std::system_error &) {
            break;
        }
    }
    decode();
    for (std::thread &decoder : decoders) {
        decoder.join();
    }
    const QStringList printed = decoderOutput.finish();
    // The first file in the order given that failed is the one named.
    for (int k = 0; k < count; ++k) {
        if (!loaded[k]) {
            error = errors[k];
            if (!printed.isEmpty()) {
                error += QStringLiteral(" (%1)").arg(printed.join(QStringLiteral("; ")));
            }
            return false;
        }
    }
    addWarnings(printed);
    photos = QList<QImage>(decoded.begin(), decoded.end());
    return true;
}

bool readHomographyFile(const QString &path, Homography &homography, QString &error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        error = QStringLiteral("homography file %1: no such file").arg(quoted(path));
        return false;
    }
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("homography file %1: cannot be read: %2")
                    .arg(quoted(path), info.isDir()     ? QStringLiteral("is a directory")
                                       : !info.isFile() ? QStringLiteral("not a regular file")
                                                        : file.errorString());
        return false;
    }
    const QByteArray contents = file.read(homographyFileLimit + 1);
    if (contents.size() > homographyFileLimit) {
        error = QStringLiteral("homography file %1: larger than %2 bytes, not a homography")
                    .arg(quoted(path))
                    .arg(homographyFileLimit);
        return false;
    }
    if (!parseHomographyFile(contents, homography, error) || !normaliseHomography(homography, error)) {
        error = QStringLiteral("homography file %1: %2").arg(quoted(path), error);
        return false;
    }
    return true;
}
