// tavostitch: joins two overlapping photographs from the command line, with
// the library's public operations only.
#include "exposure.h"
#include "homographyfile.h"

#include <tavostitchgpuinfo.h>
#include <tavostitchingblender.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPolygonF>
#include <QSaveFile>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool hostBackend()
{
    return std::strcmp(deviceBackendName(), "host") == 0;
}

enum ExitStatus { Success = 0, Failure = 1, Usage = 2 };

// Large enough for a 256-megapixel photograph; Qt's own default stops at 256 MiB.
constexpr int imageAllocationLimitMiB = 1024;
// A homography file is a few lines; more is the wrong file (or /dev/zero).
constexpr qint64 homographyFileLimit = 1 << 20;

const QString sampleSource = QStringLiteral(":/sample/A.png");
const QString sampleReference = QStringLiteral(":/sample/B.png");
const QString sampleHomography = QStringLiteral(":/sample/H_A_to_B.txt");

void printLine(std::FILE *stream, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Qt's image plugins report some failures only as warnings; they are kept
// here so that a failure's one line can carry them, and shown after a
// successful run unless it is quiet.
QStringList qtWarnings;

void collectQtWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg) {
        printLine(stderr, message);
        std::abort();
    }
    if (type != QtDebugMsg && type != QtInfoMsg) {
        qtWarnings.append(message.simplified());
    }
}

int fail(ExitStatus status, const QString &message)
{
    printLine(stderr, QStringLiteral("tavostitch: ") + message);
    return status;
}

// For a failure whose own report is vague: Qt's last warning, if any.
QString withQtWarning(const QString &reason)
{
    return qtWarnings.isEmpty() ? reason : reason + QStringLiteral(" (") + qtWarnings.constLast() + QLatin1Char(')');
}

QString quoted(const QString &path)
{
    return QLatin1Char('\'') + QDir::toNativeSeparators(path) + QLatin1Char('\'');
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
}

QString memoryText(quint64 bytes)
{
    const double mebibytes = double(bytes) / (1024.0 * 1024.0);
    if (mebibytes >= 1024.0) {
        return QStringLiteral("%1 GiB").arg(mebibytes / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 MiB").arg(qRound64(mebibytes));
}

class Steps
{
public:
    explicit Steps(bool quiet) : m_quiet(quiet) { m_timer.start(); }

    // Prints what the step did and how long it took since the previous one.
    void done(const QString &what)
    {
        const qint64 elapsed = m_timer.restart();
        if (!m_quiet) {
            printLine(stdout, QStringLiteral("%1 (%2 ms)").arg(what).arg(elapsed));
        }
    }

private:
    bool m_quiet;
    QElapsedTimer m_timer;
};

// role names the file in messages: SOURCE, REFERENCE.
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1 %2: cannot be read: %3").arg(role, quoted(path), file.errorString());
        return false;
    }
    file.close();
    QImageReader reader(path);
    // Coordinates refer to the picture as viewers show it, the orientation tag applied.
    reader.setAutoTransform(true);
    QImage loaded;
    if (!reader.read(&loaded)) {
        error = QStringLiteral("%1 %2: not an image that Qt can decode: %3")
                    .arg(role, quoted(path), withQtWarning(reader.errorString()));
        return false;
    }
    image = loaded.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        error = QStringLiteral("%1 %2: out of memory converting the image").arg(role, quoted(path));
        return false;
    }
    return true;
}

int reportGpuInfo()
{
    const TavoStitchGpuInfo *info = TavoStitchGpuInfo::getInstance();
    if (hostBackend()) {
        printLine(stdout, QStringLiteral("Backend: host. The host CPU runs the kernels, on all its cores, through the "
                                         "library's stand-in for the CUDA runtime."));
    } else {
        printLine(stdout, QStringLiteral("Backend: cuda. An NVIDIA GPU runs the kernels through the CUDA runtime."));
    }
    if (info->isCudaCapable()) {
        const QString memory = memoryText(info->gpuMemorySize64());
        printLine(stdout, QStringLiteral("Capable device found: device %1 with %2 of memory%3.")
                              .arg(info->maxMemoryGpu())
                              .arg(memory, hostBackend() ? QStringLiteral(" (the host's physical memory)") : QString()));
    } else {
        printLine(stdout, QStringLiteral("No capable device found: no CUDA device of compute capability 2.0 or later "
                                         "with memory; stitching will not run."));
    }
    return Success;
}

// The outlines as the blend forms them: the source's pixel-edge rectangle
// mapped into the reference frame, and the reference's own.
struct Geometry {
    QPolygonF overlap;
    QSize canvas;
};

Geometry blendGeometry(QSize source, QSize reference, const QTransform &transform)
{
    const QPolygonF sourceOutline = transform.map(QPolygonF(QRectF(QPointF(0, 0), QSizeF(source))));
    const QPolygonF referenceOutline(QRectF(QPointF(0, 0), QSizeF(reference)));
    const QRectF bounds = sourceOutline.united(referenceOutline).boundingRect();
    Geometry geometry;
    geometry.overlap = sourceOutline.intersected(referenceOutline);
    geometry.canvas = QSize(int(std::ceil(bounds.right()) - std::floor(bounds.left()) + 1),
                            int(std::ceil(bounds.bottom()) - std::floor(bounds.top()) + 1));
    return geometry;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(collectQtWarnings);
    QCoreApplication::setApplicationName(QStringLiteral("tavostitch"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVOSTITCH_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Joins two overlapping photographs into one picture: SOURCE is warped by the homography into the pixel "
        "frame of REFERENCE and the overlap is blended.\n"
        "\n"
        "The homography maps SOURCE pixel coordinates to REFERENCE pixel coordinates: nine numbers h00 h01 h02 "
        "h10 h11 h12 h20 h21 h22, row by row, acting on column vectors (x', y', 1) ~ H (x, y, 1), 0-based, pixel "
        "centres at whole numbers, origin top-left. A homography file holds the nine numbers as text (whitespace "
        "or commas, '#' comments) or a 3 x 3 matrix in an OpenCV FileStorage XML or YAML file.\n"
        "\n"
        "Images are read and written in every format that Qt's image plugins handle; OUTPUT's extension picks "
        "the format.\n"
        "\n"
        "Exit status: 0 on success, 1 when the stitch fails, 2 for a command-line error.\n"
        "\n"
        "--sample stitches the sample pair built into the program: two views cut from the photograph \"life\" "
        "by Aitzol Berasategi (CC-BY-4.0; cropped, warped and one darkened to 0.8 of its exposure; see "
        "data/README.md in the source)."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("The photograph that is warped."));
    parser.addPositionalArgument(QStringLiteral("REFERENCE"),
                                 QStringLiteral("The photograph whose pixel frame the result takes."));
    const QCommandLineOption homographyOption(
        {QStringLiteral("H"), QStringLiteral("homography")},
        QStringLiteral("The homography from SOURCE to REFERENCE: nine numbers, row by row, in one argument."),
        QStringLiteral("\"h00 ... h22\""));
    const QCommandLineOption homographyFileOption(
        QStringLiteral("homography-file"),
        QStringLiteral("Reads the homography from FILE: nine numbers, or an OpenCV XML/YAML matrix."),
        QStringLiteral("FILE"));
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                          QStringLiteral("Writes the stitched picture to OUTPUT."),
                                          QStringLiteral("OUTPUT"));
    const QCommandLineOption blendOption(QStringLiteral("blend"),
                                         QStringLiteral("Blending: multiband (default) or gradient."),
                                         QStringLiteral("method"), QStringLiteral("multiband"));
    const QCommandLineOption centerWeightOption(
        QStringLiteral("center-weight"),
        QStringLiteral("Gradient blending: SOURCE's weight at the centre of the overlap (default 0.5)."),
        QStringLiteral("W"), QStringLiteral("0.5"));
    const QCommandLineOption gainOption(
        QStringLiteral("gain"),
        QStringLiteral("Measures the exposure gains of the two photographs over their overlap, prints them and "
                       "applies them before blending."));
    const QCommandLineOption sampleOption(QStringLiteral("sample"),
                                          QStringLiteral("Stitches the built-in sample pair instead of SOURCE and "
                                                         "REFERENCE."));
    const QCommandLineOption gpuInfoOption(QStringLiteral("gpu-info"),
                                           QStringLiteral("Tells what the device detection finds, and exits."));
    const QCommandLineOption quietOption({QStringLiteral("q"), QStringLiteral("quiet")},
                                         QStringLiteral("Prints nothing on success."));
    parser.addOptions({homographyOption, homographyFileOption, outputOption, blendOption, centerWeightOption,
                       gainOption, sampleOption, gpuInfoOption, quietOption});

    if (!parser.parse(QCoreApplication::arguments())) {
        return fail(Usage, parser.errorText() + QStringLiteral(" (see --help)"));
    }
    if (parser.isSet(helpOption)) {
        parser.showHelp(Success);
    }
    if (parser.isSet(versionOption)) {
        parser.showVersion();
    }

    const QStringList positional = parser.positionalArguments();
    const bool sample = parser.isSet(sampleOption);
    if (parser.isSet(gpuInfoOption)) {
        if (!positional.isEmpty() || parser.optionNames().size() > 1) {
            return fail(Usage, QStringLiteral("--gpu-info takes no other arguments"));
        }
        return reportGpuInfo();
    }
    if (sample) {
        if (!positional.isEmpty()) {
            return fail(
                Usage,
                QStringLiteral("--sample takes no SOURCE or REFERENCE, got %1").arg(positional.join(QLatin1Char(' '))));
        }
        if (parser.isSet(homographyOption) || parser.isSet(homographyFileOption)) {
            return fail(Usage, QStringLiteral("--sample brings its own homography; drop -H / --homography-file"));
        }
    } else if (positional.isEmpty()) {
        return fail(Usage, QStringLiteral("no images: give SOURCE REFERENCE -H \"...\" -o OUTPUT, or --sample -o "
                                          "OUTPUT (see --help)"));
    } else if (positional.size() != 2) {
        return fail(Usage,
                    QStringLiteral("expected SOURCE and REFERENCE, got %1 file argument(s)%2 (see --help)")
                        .arg(positional.size())
                        .arg(positional.size() > 2 ? QStringLiteral("; quote the nine numbers of -H") : QString()));
    } else if (parser.isSet(homographyOption) == parser.isSet(homographyFileOption)) {
        return fail(Usage, QStringLiteral("give the homography with exactly one of -H and --homography-file"));
    }
    if (!parser.isSet(outputOption) || parser.value(outputOption).isEmpty()) {
        return fail(Usage, QStringLiteral("no OUTPUT: give -o OUTPUT"));
    }
    const QString method = parser.value(blendOption);
    if (method != QLatin1String("multiband") && method != QLatin1String("gradient")) {
        return fail(Usage, QStringLiteral("--blend %1: unknown method, use multiband or gradient").arg(method));
    }
    bool weightOk = false;
    const double centerWeight = parser.value(centerWeightOption).toDouble(&weightOk);
    if (!weightOk || !std::isfinite(centerWeight)) {
        return fail(Usage,
                    QStringLiteral("--center-weight %1: not a finite number").arg(parser.value(centerWeightOption)));
    }
    if (parser.isSet(centerWeightOption) && method != QLatin1String("gradient")) {
        return fail(Usage, QStringLiteral("--center-weight applies to --blend gradient only"));
    }

    Homography homography;
    QString error;
    if (parser.isSet(homographyOption)) {
        if (!parseHomographyNumbers(parser.value(homographyOption), homography, error)
            || !normaliseHomography(homography, error)) {
            return fail(Usage, QStringLiteral("-H %1: %2").arg(quoted(parser.value(homographyOption)), error));
        }
    } else {
        const QString path = sample ? sampleHomography : parser.value(homographyFileOption);
        QFile file(path);
        if (!QFileInfo::exists(path)) {
            return fail(Failure, QStringLiteral("homography file %1: no such file").arg(quoted(path)));
        }
        if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
            return fail(Failure, QStringLiteral("homography file %1: cannot be read: %2")
                                     .arg(quoted(path), QFileInfo(path).isDir() ? QStringLiteral("is a directory")
                                                                                : file.errorString()));
        }
        const QByteArray contents = file.read(homographyFileLimit + 1);
        if (contents.size() > homographyFileLimit) {
            return fail(Failure, QStringLiteral("homography file %1: larger than %2 bytes, not a homography")
                                     .arg(quoted(path))
                                     .arg(homographyFileLimit));
        }
        if (!parseHomographyFile(contents, homography, error) || !normaliseHomography(homography, error)) {
            return fail(Failure, QStringLiteral("homography file %1: %2").arg(quoted(path), error));
        }
    }

    const QString outputPath = parser.value(outputOption);
    if (QFileInfo(outputPath).isDir()) {
        return fail(Failure, QStringLiteral("OUTPUT %1: is a directory").arg(quoted(outputPath)));
    }
    const QByteArray format = QFileInfo(outputPath).suffix().toLower().toLatin1();
    if (format.isEmpty()) {
        return fail(Usage,
                    QStringLiteral("OUTPUT %1: no extension to tell the image format by").arg(quoted(outputPath)));
    }
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        return fail(Usage, QStringLiteral("OUTPUT %1: Qt cannot write the format '%2'; it writes %3")
                               .arg(quoted(outputPath), QString::fromLatin1(format),
                                    QString::fromLatin1(QImageWriter::supportedImageFormats().join(", "))));
    }
    // The picture goes to a temporary file beside OUTPUT and is renamed over
    // it only when complete; opening it now fails early on a bad directory.
    QSaveFile output(outputPath);
    if (!output.open(QIODevice::WriteOnly)) {
        return fail(Failure,
                    QStringLiteral("OUTPUT %1: cannot be written: %2").arg(quoted(outputPath), output.errorString()));
    }

    Steps steps(parser.isSet(quietOption));
    QImageReader::setAllocationLimit(imageAllocationLimitMiB);
    const QString sourcePath = sample ? sampleSource : positional.at(0);
    const QString referencePath = sample ? sampleReference : positional.at(1);
    QImage source;
    QImage reference;
    if (!loadImage(QStringLiteral("SOURCE"), sourcePath, source, error)
        || !loadImage(QStringLiteral("REFERENCE"), referencePath, reference, error)) {
        return fail(Failure, error);
    }
    const QString sourceName = sample ? QStringLiteral("sample A.png") : QDir::toNativeSeparators(sourcePath);
    const QString referenceName = sample ? QStringLiteral("sample B.png") : QDir::toNativeSeparators(referencePath);
    steps.done(QStringLiteral("load: %1 %2, %3 %4")
                   .arg(sourceName, sizeText(source.size()), referenceName, sizeText(reference.size())));

    // The projective weight is affine in (x, y), so positive at the four
    // corners means positive over the whole photograph.
    const double width = source.width();
    const double height = source.height();
    for (const QPointF corner : {QPointF(0, 0), QPointF(width, 0), QPointF(width, height), QPointF(0, height)}) {
        if (!(homography.weightAt(corner) > 0.0)) {
            return fail(Failure, QStringLiteral("the homography sends part of SOURCE %1 to infinity (corner %2, %3)")
                                     .arg(quoted(sourcePath))
                                     .arg(corner.x())
                                     .arg(corner.y()));
        }
    }
    const QTransform transform = homography.toTransform();
    const Geometry geometry = blendGeometry(source.size(), reference.size(), transform);
    if (geometry.overlap.isEmpty()) {
        return fail(Failure, QStringLiteral("SOURCE %1 and REFERENCE %2 do not overlap under the homography")
                                 .arg(quoted(sourcePath), quoted(referencePath)));
    }

    if (parser.isSet(gainOption)) {
        ExposureGains gains;
        if (!measureExposureGains(source, reference, transform, gains, error)) {
            return fail(Failure, QStringLiteral("--gain: ") + error);
        }
        applyGain(source, gains.source);
        applyGain(reference, gains.reference);
        steps.done(QStringLiteral("gain: source %1 reference %2 after %3 measurement(s)%4")
                       .arg(gains.source, 0, 'f', 6)
                       .arg(gains.reference, 0, 'f', 6)
                       .arg(gains.rounds)
                       .arg(gains.settled ? QString() : QStringLiteral(", not yet settled")));
    }

    // Not read by the library; handed on as the homography for completeness.
    float matrix[3][3];
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            matrix[row][column] = float(homography.h[row][column]);
        }
    }
    const QImage stitched =
        method == QLatin1String("gradient")
            ? TavoStitchingBlender::gradientBlend(source, reference, transform, matrix, float(centerWeight))
            : TavoStitchingBlender::multiBandBlend(source, reference, transform, matrix, 0.0f);
    if (stitched.isNull()) {
        return fail(Failure, QStringLiteral("the %1 blend produced no image (out of memory for a %2 canvas?)")
                                 .arg(method, sizeText(geometry.canvas)));
    }
    steps.done(QStringLiteral("warp and blend (%1): %2").arg(method, sizeText(stitched.size())));

    QImageWriter writer(&output, format);
    if (!writer.write(stitched)) {
        output.cancelWriting();
        return fail(Failure, QStringLiteral("OUTPUT %1: cannot be written: %2")
                                 .arg(quoted(outputPath), withQtWarning(writer.errorString())));
    }
    if (!output.commit()) {
        return fail(Failure,
                    QStringLiteral("OUTPUT %1: cannot be written: %2").arg(quoted(outputPath), output.errorString()));
    }
    steps.done(QStringLiteral("save: %1, %2, %3")
                   .arg(QDir::toNativeSeparators(outputPath), QString::fromLatin1(format), sizeText(stitched.size())));
    if (!parser.isSet(quietOption)) {
        for (const QString &warning : std::as_const(qtWarnings)) {
            printLine(stderr, QStringLiteral("tavostitch: Qt: ") + warning);
        }
    }
    return Success;
}
