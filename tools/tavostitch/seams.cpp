/*
 * Turns the seam options into settings for the multi-band join and carries label maps between
 * image files and memory. The command line is read first; a map to load is then decoded from
 * colours to labels, checked against the canvas and photo count, and handed to the join through
 * its options. After the join, the kept part of the label map is coloured and written. Loading and
 * saving share seamColour(), so a saved map reads back as the same labels. An empty path in
 * SeamOptions means that the file was not asked for.
 */
#include "seams.h"

#include "filenames.h"
#include "loading.h"
#include "options.h"
#include "writing.h"

#include <tavostitchingseamfinder.h>

#include <QBuffer>
#include <QColor>
#include <QFileInfo>
#include <QHash>
#include <QImageWriter>

#include <cmath>

namespace {

// Formats that store every colour as given, so that a map saved reads back.
const QList<QByteArray> losslessFormats = {"png", "bmp", "ppm", "tif", "tiff"};

// One colour for each photo a panorama may join.
constexpr int colours = maxPhotos;

// A name without a suffix gives an empty format, which is not in losslessFormats, so read()
// refuses it for --save-seams.
QByteArray formatOf(const QString &path)
{
    return QFileInfo(path).suffix().toLower().toLatin1();
}

} // namespace

SeamCommandLine::SeamCommandLine()
    : seam(QStringLiteral("seam"),
           QStringLiteral("Multi-band seams: graphcut (default: around what differs between the photos), distance "
                          "(halfway between the photos' edges) or straight (through the middle of each overlap)."),
           QStringLiteral("method"), QStringLiteral("graphcut"))
    , save(QStringLiteral("save-seams"),
           QStringLiteral("Writes the label map of the seams to FILE (png, bmp, ppm or tiff), pixel for pixel on the "
                          "picture written: each photo in its own colour, black where none shows."),
           QStringLiteral("FILE"))
    , load(QStringLiteral("load-seams"),
           QStringLiteral("Joins the photos along the label map of FILE, as --save-seams writes it: of the "
                          "picture's size, with the same --crop and --scale."),
           QStringLiteral("FILE"))
{
}

QList<QCommandLineOption> SeamCommandLine::options() const
{
    return {seam, save, load};
}

ExitStatus SeamCommandLine::read(const QCommandLineParser &parser, bool gradient, SeamOptions &seams,
                                 QString &error) const
{
    // Without --seam this is the option's default, graphcut, so the checks below ask isSet() to
    // tell a method that was chosen from one that was not.
    const QString method = parser.value(seam);
    if (method == QLatin1String("graphcut")) {
        seams.seam = TavoStitchingPanorama::GraphCut;
    } else if (method == QLatin1String("distance")) {
        seams.seam = TavoStitchingPanorama::Distance;
    } else if (method == QLatin1String("straight")) {
        seams.seam = TavoStitchingPanorama::Straight;
    } else {
        error = QStringLiteral("--seam %1: unknown method, use graphcut, distance or straight").arg(quoted(method));
        return Usage;
    }
    seams.savePath = parser.value(save);
    seams.loadPath = parser.value(load);
    for (const QCommandLineOption *file : {&save, &load}) {
        // An empty path means "not asked for" to loadSeams() and saveSeams(), so an option given
        // with an empty FILE would otherwise be ignored in silence.
        if (parser.isSet(*file) && parser.value(*file).isEmpty()) {
            error = QStringLiteral("--%1: no FILE given").arg(file->names().constFirst());
            return Usage;
        }
    }
    if (gradient) {
        // The gradient blend ramps across the straight seam; straight is its
        // default.
        if (parser.isSet(seam) && seams.seam != TavoStitchingPanorama::Straight) {
            error = QStringLiteral("--seam %1 applies to --blend multiband only").arg(method);
            return Usage;
        }
        if (parser.isSet(save) || parser.isSet(load)) {
            error = QStringLiteral("--%1 applies to --blend multiband only")
                        .arg(parser.isSet(save) ? QStringLiteral("save-seams") : QStringLiteral("load-seams"));
            return Usage;
        }
        // Replaces the graphcut default when --seam was not given. Both map options were refused
        // above, so alongLabels() is false for every gradient blend.
        seams.seam = TavoStitchingPanorama::Straight;
    }
    if (parser.isSet(load) && parser.isSet(seam)) {
        error = QStringLiteral("--load-seams gives the seams; drop --seam");
        return Usage;
    }
    if (parser.isSet(save)) {
        if (!qtCanName(seams.savePath)) {
            error = QStringLiteral("--save-seams %1: the name is not UTF-8; give the file another")
                        .arg(quoted(seams.savePath));
            return Usage;
        }
        // Both tests are needed: the list tells which formats keep colours exactly, while Qt tells
        // which of them this installation can write, as some depend on plugins.
        if (!losslessFormats.contains(formatOf(seams.savePath))
            || !QImageWriter::supportedImageFormats().contains(formatOf(seams.savePath))) {
            error = QStringLiteral("--save-seams %1: a label map needs a format that keeps its colours: png, bmp, "
                                   "ppm or tiff")
                        .arg(quoted(seams.savePath));
            return Usage;
        }
        // For straight seams without a loaded map alongLabels() is false, so no label map would be
        // there to save.
        if (seams.seam == TavoStitchingPanorama::Straight && !parser.isSet(load)) {
            error = QStringLiteral("--save-seams: the straight seams have no label map; use --seam graphcut or "
                                   "distance");
            return Usage;
        }
    }
    return Success;
}

// The colours are the file format of a label map: loadSeams() inverts this function by exact
// match, so they must stay distinct and none may be black. A change to the numbers makes maps
// saved earlier unreadable. Label 1, for example, has hue 137.5, full saturation and value 0.7,
// which gives #00b334; label 2 has hue 275.0, saturation 0.55 and full value.
QRgb seamColour(int label)
{
    if (label < 0 || label >= colours) {
        return qRgb(0, 0, 0);
    }
    // Hues a golden angle apart, every other one darker and every third
    // paler, so that neighbours in the list differ in more than hue.
    const double hue = std::fmod(label * 137.50776405, 360.0);
    const double saturation = label % 3 == 2 ? 0.55 : 1.0;
    const double value = label % 2 == 1 ? 0.7 : 1.0;
    return QColor::fromHsvF(float(hue / 360.0), float(saturation), float(value)).rgb();
}

bool loadSeams(const SeamOptions &seams, StepTimer &steps, QImage &labels, QString &error)
{
    // A null map with a true result means that none was asked for. After a false result labels may
    // be a partly filled map, so callers must go by the result.
    labels = QImage();
    if (seams.loadPath.isEmpty()) {
        return true;
    }
    const QString &path = seams.loadPath;
    // A list of one sends the map through the same header reading and decoding as a photo, with
    // the option's name in place of a photo's role.
    QList<PhotoHeader> header = {{QStringLiteral("--load-seams"), path}};
    QList<QImage> decoded;
    if (!readPhotoHeaders(header, error) || !decodePhotos(header, decoded, error)) {
        return false;
    }
    const QImage &image = decoded.constFirst();
    QHash<QRgb, int> labelOf;
    for (int label = 0; label < colours; ++label) {
        // Black is not entered, since every label's colour has a value of at least 0.7; it is
        // handled apart in the loop below.
        labelOf.insert(seamColour(label), label);
    }
    // A label takes one byte, so the photo numbers and the uncovered mark must all fit a uchar and
    // differ from each other.
    labels = QImage(image.size(), QImage::Format_Grayscale8);
    if (labels.isNull()) {
        error = QStringLiteral("--load-seams %1: no memory for a label map of %2").arg(quoted(path), sizeText(image.size()));
        return false;
    }
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        uchar *out = labels.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            // The keys from seamColour() are opaque, so alpha is forced to 255 before the lookup;
            // a pixel's transparency therefore plays no part in which photo it names. The cast of
            // the row relies on the decoded image having 32-bit pixels.
            const QRgb colour = row[x] | 0xff000000u;
            const auto found = labelOf.constFind(colour);
            if (colour != qRgb(0, 0, 0) && found == labelOf.cend()) {
                error = QStringLiteral("--load-seams %1: pixel (%2, %3) is %4, the colour of no photo")
                            .arg(quoted(path))
                            .arg(x)
                            .arg(y)
                            .arg(QColor(colour).name());
                return false;
            }
            // A colour not found can only be black here, as any other has already ended the
            // loading with an error.
            out[x] = uchar(found == labelOf.cend() ? TavoStitchingSeamFinder::uncovered : found.value());
        }
    }
    steps.done(QStringLiteral("seams: %1, %2").arg(printable(path), sizeText(labels.size())));
    return true;
}

bool checkSeams(const SeamOptions &seams, const QImage &labels, QSize canvas, Crop crop, int photoCount,
                QString &error)
{
    // With a crop the map is compared with its own size, so that only its labels are tested: a
    // 1518 x 862 map of a 1520 x 864 canvas passes here, and the callback in seamJoinOptions()
    // compares its size with the part kept.
    const QSize size = crop == Crop::None ? canvas : labels.size();
    const QString defect = labels.isNull() ? QString() : TavoStitchingPanorama::labelMapDefect(labels, size, photoCount);
    if (!defect.isEmpty()) {
        error = QStringLiteral("--load-seams %1: %2").arg(quoted(seams.loadPath), defect);
        return false;
    }
    return true;
}

bool saveSeams(const SeamOptions &seams, QSaveFile &file, const QImage &labels, const QRect &kept,
               const QStringList &paths, StepTimer &steps, QString &error)
{
    if (seams.savePath.isEmpty()) {
        return true;
    }
    QImage coloured(kept.size(), QImage::Format_RGB32);
    if (coloured.isNull()) {
        error = QStringLiteral("--save-seams %1: no memory for a map of %2").arg(quoted(file.fileName()),
                                                                                 sizeText(kept.size()));
        file.cancelWriting();
        return false;
    }
    for (int y = 0; y < kept.height(); ++y) {
        // Labels cover the whole canvas, the file only kept: with kept starting at (5, 3), the
        // file's pixel (0, 0) takes the label at (5, 3). kept must lie within labels, as nothing
        // here clips it.
        const uchar *row = labels.constScanLine(kept.top() + y) + kept.left();
        auto *out = reinterpret_cast<QRgb *>(coloured.scanLine(y));
        for (int x = 0; x < kept.width(); ++x) {
            out[x] = seamColour(row[x]);
        }
    }
    // The image is encoded in memory first, so a failure of the encoder leaves no partial map in
    // the file; cancelWriting() then keeps the QSaveFile from replacing an existing one.
    QBuffer encoded;
    encoded.open(QIODevice::WriteOnly);
    QImageWriter writer(&encoded, formatOf(file.fileName()));
    if (!writer.write(coloured)) {
        error = QStringLiteral("--save-seams %1: %2").arg(quoted(file.fileName()), withQtWarning(writer.errorString()));
        file.cancelWriting();
        return false;
    }
    if (!writeBytes(file, QStringLiteral("--save-seams"), encoded.data(), error)) {
        return false;
    }
    QStringList legend;
    for (qsizetype k = 0; k < paths.size(); ++k) {
        legend << QStringLiteral("%1 %2").arg(printable(QFileInfo(paths[k]).fileName()),
                                              QColor(seamColour(int(k))).name());
    }
    steps.done(QStringLiteral("seams: %1, %2").arg(printable(seams.savePath), legend.join(QStringLiteral(", "))));
    return true;
}

bool alongLabels(const SeamOptions &seams)
{
    // A loaded map counts whatever the method says, since its labels already give the seams.
    return seams.seam != TavoStitchingPanorama::Straight || !seams.loadPath.isEmpty();
}

TavoStitchingPanorama::Options seamJoinOptions(const SeamOptions &seams, const QImage &loaded, Crop crop,
                                               QString &misfit)
{
    TavoStitchingPanorama::Options options;
    options.seam = seams.seam;
    options.labels = loaded;
    if (!loaded.isNull() && crop != Crop::None) {
        // The callback runs during the join and holds seams and misfit by reference, so seams too
        // must outlive the join; size and crop are copied.
        options.labelsPart = [&seams, size = loaded.size(), crop, &misfit](const QImage &coverage) {
            const QRect kept = cropRect(coverage.convertToFormat(QImage::Format_ARGB32), crop);
            // The labels themselves were checked before: only the size is left.
            misfit = kept.size() == size ? QString()
                                         : QStringLiteral("--load-seams %1: the label map is %2, the picture %3")
                                               .arg(quoted(seams.loadPath), sizeText(size), sizeText(kept.size()));
            // The part is returned even when its size is wrong. misfit carries the explanation,
            // and a match empties it so that no earlier text remains.
            return kept;
        };
    }
    return options;
}

SeamJoin assembleAlongLabels(const QList<QImage> &photos, const QList<QTransform> &toFrame, const SeamOptions &seams,
                             const QImage &loaded, Crop crop, const TavoStitchingPanorama::Progress &progress)
{
    SeamJoin made;
    // The callback in options writes to made.misfit while assemble() runs, so made has to exist
    // before options and must not be moved until the join is over.
    TavoStitchingPanorama::Options options = seamJoinOptions(seams, loaded, crop, made.misfit);
    options.progress = progress;
    options.boundCanvas = false;
    const TavoStitchingPanorama::Assembly joined = TavoStitchingPanorama::assemble(photos, toFrame, options);
    made.picture = joined.picture;
    made.labels = joined.labels;
    made.reason = joined.reason;
    return made;
}
