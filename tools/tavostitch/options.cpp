/*
 * Turns the command line into a filled Options, or into an exit status with an error text.
 * parseOptions() builds a Parser, which declares the options, and passes it through the check
 * functions; they read the raw text, write what they accept into the shared Options and stop at
 * the first error. Their order matters: checkImages() fills photoPaths, which checkWide() and
 * checkFilesApart() read as the sign of a panorama, and checkOutput() sets the format that
 * checkEncoding() tests. After an error Options may be partly filled. Help and version end the
 * process here instead of returning.
 */
#include "options.h"

#include "fileidentity.h"
#include "filenames.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QImageWriter>
#include <QList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <omp.h>

namespace {

// Shared by both sources of the thread count in checkThreads(): a larger --threads is refused, a
// larger count from OpenMP is cut down to this.
constexpr int maxThreads = 1024;
// The four matches that fix a homography.
constexpr int minimumMatches = 4;

// The ":/" prefix names Qt resources, compiled into the program, so these paths are not files on
// disk; checkFilesApart() therefore leaves them out of its comparison.
const QString sampleSource = QStringLiteral(":/sample/A.png");
const QString sampleReference = QStringLiteral(":/sample/B.png");
// Goes to options.truthFile, not homographyFile: it is the exact answer the homography found is
// measured against, not an input to the stitch.
const QString sampleHomography = QStringLiteral(":/sample/H_A_to_B.txt");

// UTF-8 text for the constructor below. The figures in it are plain text: a change of maxPhotos or
// of the ExitStatus values has to be made here by hand as well.
const char *const description =
    "Joins two overlapping photographs into one picture: SOURCE is warped by the homography into the pixel "
    "frame of REFERENCE and the overlap is blended. Without -H or --homography-file the homography is found "
    "from the photographs themselves (registration); a pair that cannot be registered is refused.\n"
    "\n"
    "Given three photographs or more (at most 64, in any order), joins them into a panorama: the photos that "
    "overlap are found and registered, the largest group joined by overlaps is kept and stitched in the frame "
    "of its centre photo; each photo outside it is left out and named with the reason on standard error (also "
    "with --quiet). A photo given twice (under any name: a link, another spelling) is named and used once. "
    "When no two photos overlap, nothing is written and the exit status is 1.\n"
    "\n"
    "Photos taken by turning the camera about one point are joined as that camera saw them: a rotation per "
    "photo, the focal length (from the photos' EXIF, else from the photos themselves) and where it pays one "
    "radial lens term, fitted to all overlaps at once, the horizon levelled, drawn on a plane, a cylinder or a "
    "sphere at the photos' own scale; all the way round, the picture is one turn wide and its ends meet. Flat "
    "scenes (a wall, a document, scans) keep the homographies.\n"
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
    "--sample registers and stitches the sample pair built into the program, and tells how far the homography "
    "found is from the exact one shipped with it: two views cut from the photograph \"life\" "
    "by Aitzol Berasategi (CC-BY-4.0; cropped, warped and one darkened to 0.8 of its exposure; see "
    "data/README.md in the source).";

// Declares the options and keeps them as members, so that the check functions name an option by
// its member and a misspelt name fails to compile. Members are initialised in the order they are
// declared: parser has to stay first, since help and version are made by calling it. A default
// given as an option's last argument comes back from value() when the option is absent, while
// isSet() stays false; the checks rely on that difference.
struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help = parser.addHelpOption();
    QCommandLineOption version = parser.addVersionOption();
    // The short name stands first in the list, so names().constFirst() gives "H" here; messages
    // that put "--" before the first name suit the options whose first name is the long one.
    QCommandLineOption homography{
        {QStringLiteral("H"), QStringLiteral("homography")},
        QStringLiteral("The homography from SOURCE to REFERENCE: nine numbers, row by row, in one argument "
                       "(default: found from the photographs)."),
        QStringLiteral("\"h00 ... h22\"")};
    QCommandLineOption
        homographyFile{QStringLiteral("homography-file"),
                       QStringLiteral("Reads the homography from FILE: nine numbers, or an OpenCV XML/YAML matrix."),
                       QStringLiteral("FILE")};
    // The default shown is read from the registration's own options, so the help follows when that
    // default changes. No default value is given to the parser: without the option
    // checkAcceptance() leaves options.minScore alone.
    QCommandLineOption minScore{
        QStringLiteral("min-score"),
        QStringLiteral("Registration: the least photometric agreement of a pair's overlap that is accepted, 0 to 1 "
                       "(default %1): the median cosine between the photos' gradient directions at SOURCE's "
                       "strongest edges.")
            .arg(TavoStitchingRegistrationOptions().minScore),
        QStringLiteral("S")};
    // The bounds shown are the same two that checkAcceptance() passes to wholeNumber(); change
    // them together.
    QCommandLineOption minMatches{
        QStringLiteral("min-matches"),
        QStringLiteral("Registration: the fewest matches agreeing with a pair's homography that are accepted, %1 to "
                       "%2 (default %3).")
            .arg(minimumMatches)
            .arg(TavoStitchingRegistrationOptions().maxFeatures)
            .arg(TavoStitchingRegistrationOptions().minInliers),
        QStringLiteral("N")};
    // Without a default, so value() is empty when -o is absent; parseOptions() treats absent and
    // empty alike.
    QCommandLineOption output{{QStringLiteral("o"), QStringLiteral("output")},
                              QStringLiteral("Writes the stitched picture to OUTPUT."),
                              QStringLiteral("OUTPUT")};
    // The default goes through the same test in checkBlend() as a value typed by the user, so it
    // must be one of the accepted names.
    QCommandLineOption blend{QStringLiteral("blend"), QStringLiteral("Blending: multiband (default) or gradient."),
                             QStringLiteral("method"), QStringLiteral("multiband")};
    QCommandLineOption
        centerWeight{QStringLiteral("center-weight"),
                     QStringLiteral("Gradient blending: SOURCE's weight at the centre of the overlap (default 0.5)."),
                     QStringLiteral("W"), QStringLiteral("0.5")};
    QCommandLineOption scale{QStringLiteral("scale"),
                             QStringLiteral("Makes the picture F times as wide and high, 0 < F <= 1 (default 1): the "
                                            "photos are shrunk, averaging, and blended at that scale."),
                             QStringLiteral("F"), QStringLiteral("1")};
    // No default text exists for "no bound": value() would give an empty string, which is not a
    // number, so checkFraming() reads this option only when it is set.
    QCommandLineOption maxMegapixels{
        QStringLiteral("max-megapixels"),
        QStringLiteral("Makes the picture at the largest scale (up to --scale) whose canvas holds at most N million "
                       "pixels (default: no bound)."),
        QStringLiteral("N")};
    QCommandLineOption crop{
        QStringLiteral("crop"),
        QStringLiteral("What of the canvas the picture keeps: covered (default), the box of the pixels some photo "
                       "covers; inner, the largest rectangle covered everywhere; none, the whole canvas."),
        QStringLiteral("part"), QStringLiteral("covered")};
    QCommandLineOption background{
        QStringLiteral("background"),
        QStringLiteral("What shows where no photo covers the picture: a colour name or #rrggbb (default: "
                       "transparent in the formats with alpha, PNG, TIFF and WebP; black in the others, JPEG and "
                       "BMP)."),
        QStringLiteral("colour")};
    QCommandLineOption noGain{QStringLiteral("no-gain"),
                              QStringLiteral("Leaves the exposure as the photographs have it. By default the "
                                             "exposure gains of the photographs are measured over their overlaps, "
                                             "printed and applied before blending.")};
    // Changes nothing by itself, since the gain is on unless --no-gain is given; it is read just
    // to refuse the two together.
    QCommandLineOption gain{QStringLiteral("gain"),
                            QStringLiteral("Evens out the exposure, as it is by default; kept for old scripts.")};
    QCommandLineOption sample{QStringLiteral("sample"),
                              QStringLiteral("Registers and stitches the built-in sample pair instead of SOURCE and "
                                             "REFERENCE.")};
    QCommandLineOption gpuInfo{QStringLiteral("gpu-info"),
                               QStringLiteral("Tells what the device detection finds, and exits.")};
    QCommandLineOption homographyOut{
        QStringLiteral("homography-out"),
        QStringLiteral("Writes the homography used to FILE, nine numbers that --homography-file reads back."),
        QStringLiteral("FILE")};
    QCommandLineOption report{QStringLiteral("report"),
                              QStringLiteral("Writes a JSON report of the run to FILE, also when the run fails."),
                              QStringLiteral("FILE")};
    // The default depends on the machine and the environment, so it is not a text here:
    // checkThreads() asks OpenMP for it.
    QCommandLineOption threads{QStringLiteral("threads"),
                               QStringLiteral(
                                   "Runs the kernels and the registration on N threads (default: OMP_NUM_THREADS, else all cores)."),
                               QStringLiteral("N")};
    QCommandLineOption quality{QStringLiteral("quality"),
                               QStringLiteral("JPEG and WebP: the quality, 0 to 100 (default: JPEG 95, WebP as Qt writes it, 75)."),
                               QStringLiteral("Q")};
    QCommandLineOption pngLevel{QStringLiteral("png-level"),
                                QStringLiteral("PNG: the compression level, 0 (none) to 9 (smallest; default 6)."),
                                QStringLiteral("L")};
    QCommandLineOption device{QStringLiteral("device"),
                              QStringLiteral("Runs the image work on this backend: host (the CPU cores) or cuda "
                                             "(default: a capable CUDA device when there is one, else host)."),
                              QStringLiteral("backend")};
    // "auto" is also the first entry of the choices in checkWide(), so an absent option gives
    // index 0; the same holds for --projection and --lens.
    QCommandLineOption model{
        QStringLiteral("model"),
        QStringLiteral("A panorama's model: auto (default: the camera turning about one point where it puts the "
                       "matches as close as homographies do, or where the photos span more than a plane holds), "
                       "rotation (that camera) or homography (each photo into the centre photo's frame)."),
        QStringLiteral("model"), QStringLiteral("auto")};
    QCommandLineOption projection{
        QStringLiteral("projection"),
        QStringLiteral("The turning camera's surface: auto (default: plane up to 90 degrees across and down, "
                       "cylindrical beyond that across up to 100 down, else spherical), plane, cylindrical or "
                       "spherical."),
        QStringLiteral("kind"), QStringLiteral("auto")};
    QCommandLineOption lens{QStringLiteral("lens"),
                            QStringLiteral("The turning camera's lens: auto (default: one radial term k1 where it "
                                           "lowers the error beyond chance), none (k1 = 0) or k1 (always fitted)."),
                            QStringLiteral("lens"), QStringLiteral("auto")};
    QCommandLineOption noStraighten{QStringLiteral("no-straighten"),
                                    QStringLiteral("Keeps the centre photo's frame for the turning camera's world "
                                                   "(default: the horizon as level as the photos allow).")};
    QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                             QStringLiteral("Prints nothing on success but the photos of a panorama left out or "
                                            "given twice.")};

    // Registers what the members declare. A new option needs both a member and a place in the
    // addOptions() list: the parser refuses an option it was not given as unknown.
    Parser()
    {
        parser.setApplicationDescription(QString::fromUtf8(description));
        // Positional arguments are declared for the help text alone; QCommandLineParser does not
        // enforce their number, so checkImages() counts them.
        parser.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("The photograph that is warped."));
        parser.addPositionalArgument(QStringLiteral("REFERENCE"),
                                     QStringLiteral("The photograph whose pixel frame the result takes."));
        parser.addPositionalArgument(QStringLiteral("[PHOTO ...]"),
                                     QStringLiteral("More photographs: a panorama of all of them."),
                                     QStringLiteral("[PHOTO ...]"));
        // help and version are missing from this list because their initialisers have added them
        // already.
        parser.addOptions({homography, homographyFile, minScore, minMatches, output, blend, centerWeight, scale,
                           maxMegapixels, crop, background, noGain, gain, sample, gpuInfo, homographyOut, report,
                           threads, quality, pngLevel, device, model, projection, lens, noStraighten, quiet});
    }
};

// Three or more photos: each file once, and not more than a panorama joins.
ExitStatus checkPanorama(const Parser &p, const QStringList &positional, Options &options, QString &error)
{
    // A pair has one homography to write, a panorama none that the option could mean, so it is
    // refused before the photos are looked at.
    if (p.parser.isSet(p.homographyOut)) {
        error = QStringLiteral("--homography-out applies to a pair of photos, not to %1").arg(positional.size());
        return Usage;
    }
    // A file is one photo under any name: a hard link, a link, another spelling.
    QHash<QString, QString> firstPaths;
    // Keeps the first path of each file and the order given; later names of the same file go to
    // duplicates, paired with that first path. For A B A the result is photoPaths {A, B} and
    // duplicates {(A, A)}. Both lists are appended to, not cleared, so the caller has to hand in
    // an Options whose lists are empty.
    for (const QString &path : positional) {
        const QString key = FileIdentity(path).key();
        const auto first = firstPaths.constFind(key);
        if (first != firstPaths.cend()) {
            const std::pair<QString, QString> duplicate{path, first.value()};
            // The same spelling given three times or more would make equal pairs; one entry is
            // enough to name it. Two different spellings of a file make two entries.
            if (!options.duplicates.contains(duplicate)) {
                options.duplicates << duplicate;
            }
            continue;
        }
        firstPaths.insert(key, path);
        options.photoPaths << path;
    }
    // Counted after the duplicates are dropped, so a command line with more names than maxPhotos
    // still passes when few enough different files remain.
    if (options.photoPaths.size() > maxPhotos) {
        error = QStringLiteral("%1 photos given: a panorama joins at most %2").arg(options.photoPaths.size()).arg(maxPhotos);
        return Usage;
    }
    // Two different photos are enough here, although three names were needed to get this far: A B
    // A goes on as a panorama of two. With A A A one path is left, and the message says that A is
    // given 3 times.
    if (options.photoPaths.size() < 2) {
        error = QStringLiteral("%1 is given %2 times: a panorama needs two different photos at least")
                    .arg(quoted(positional.constFirst()))
                    .arg(positional.size());
        return Usage;
    }
    return Success;
}

// Decides between the sample, a panorama and a pair, and fills the paths that belong to the case.
// photoPaths stays empty for the sample and the pair, which is how the later checks tell them from
// a panorama.
ExitStatus checkImages(const Parser &p, Options &options, QString &error)
{
    const QStringList positional = p.parser.positionalArguments();
    if (options.sample) {
        if (!positional.isEmpty()) {
            error =
                QStringLiteral("--sample takes no SOURCE or REFERENCE, got %1").arg(positional.join(QLatin1Char(' ')));
            return Usage;
        }
        if (p.parser.isSet(p.homography) || p.parser.isSet(p.homographyFile)) {
            error = QStringLiteral("--sample brings its own homography; drop -H / --homography-file");
            return Usage;
        }
        // The paths are what is read; the names are what stands for them elsewhere, here the
        // places of the pictures in the source tree instead of resource paths. For an ordinary
        // pair the two are equal.
        options.sourcePath = sampleSource;
        options.referencePath = sampleReference;
        options.sourceName = QStringLiteral("data/life-pair/A.png");
        options.referenceName = QStringLiteral("data/life-pair/B.png");
        options.truthFile = sampleHomography;
        return Success;
    }
    if (positional.isEmpty()) {
        error =
            QStringLiteral("no images: give SOURCE REFERENCE -o OUTPUT, or --sample -o OUTPUT (see --help)");
        return Usage;
    }
    // A homography relates two photos, so with one given a third file argument does not start a
    // panorama but falls through to the count below, which refuses it.
    const bool homographyGiven = p.parser.isSet(p.homography) || p.parser.isSet(p.homographyFile);
    if (positional.size() > 2 && !homographyGiven) {
        return checkPanorama(p, positional, options, error);
    }
    // The hint about quoting covers a frequent slip: in -H 1 0 0 0 1 0 0 0 1 A B the option takes
    // the first number, the other eight become file arguments, and with A and B the message
    // reports 10 instead of 2.
    if (positional.size() != 2) {
        error = QStringLiteral("expected SOURCE and REFERENCE%1, got %2 file argument(s)%3 (see --help)")
                    .arg(homographyGiven ? QStringLiteral(" with a homography") : QString())
                    .arg(positional.size())
                    .arg(positional.size() > 2 ? QStringLiteral("; quote the nine numbers of -H") : QString());
        return Usage;
    }
    if (p.parser.isSet(p.homography) && p.parser.isSet(p.homographyFile)) {
        error = QStringLiteral("give the homography with at most one of -H and --homography-file");
        return Usage;
    }
    // Compared by file identity, not by text, so one file under two names is caught too. A
    // panorama drops a repeated photo and goes on; a pair has nothing left to join, so here it is
    // an error.
    if (FileIdentity(positional.at(0)) == FileIdentity(positional.at(1))) {
        error = QStringLiteral("SOURCE %1 and REFERENCE %2 are the same file: a pair needs two photos")
                    .arg(quoted(positional.at(0)), quoted(positional.at(1)));
        return Usage;
    }
    options.sourcePath = positional.at(0);
    options.referencePath = positional.at(1);
    options.sourceName = options.sourcePath;
    options.referenceName = options.referencePath;
    // Empty when the option is absent, which checkFilesApart() reads as "no such input". The file
    // is not opened here; just its path is kept.
    options.homographyFile = p.parser.value(p.homographyFile);
    return Success;
}

// Reads how the overlap is mixed. The weight is parsed and tested even for multiband, where its
// default 0.5 passes; giving it explicitly with multiband is refused at the end.
ExitStatus checkBlend(const Parser &p, Options &options, QString &error)
{
    const QString method = p.parser.value(p.blend);
    if (method != QLatin1String("multiband") && method != QLatin1String("gradient")) {
        error = QStringLiteral("--blend %1: unknown method, use multiband or gradient").arg(method);
        return Usage;
    }
    options.gradient = method == QLatin1String("gradient");
    bool weightOk = false;
    options.centerWeight = p.parser.value(p.centerWeight).toDouble(&weightOk);
    if (!weightOk || !std::isfinite(options.centerWeight)) {
        error = QStringLiteral("--center-weight %1: not a finite number").arg(p.parser.value(p.centerWeight));
        return Usage;
    }
    // A weight: SOURCE's share of the mix at the centre.
    if (!(options.centerWeight >= 0.0 && options.centerWeight <= 1.0)) {
        error = QStringLiteral("--center-weight %1: not a weight from 0 to 1").arg(p.parser.value(p.centerWeight));
        return Usage;
    }
    // Asks isSet(), not the value: --center-weight 0.5 without --blend gradient is refused
    // although it equals the default, because the user expects an effect it would not have.
    if (p.parser.isSet(p.centerWeight) && !options.gradient) {
        error = QStringLiteral("--center-weight applies to --blend gradient only");
        return Usage;
    }
    return Success;
}

// value of option as a finite number.
bool finiteNumber(const Parser &p, const QCommandLineOption &option, double &value, QString &error)
{
    // value is written before it is tested, so after a false return it may hold 0, an infinity or
    // a NaN; callers give up then and do not use it. An empty or missing value fails as well, so
    // an option without a default must be tested with isSet() first.
    bool ok = false;
    value = p.parser.value(option).toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        error = QStringLiteral("--%1 %2: not a finite number")
                    .arg(option.names().constFirst(), quoted(p.parser.value(option)));
        return false;
    }
    return true;
}

// The value of option among choices, the index of the one given.
bool oneOf(const Parser &p, const QCommandLineOption &option, const QStringList &choices, int &chosen, QString &error)
{
    // indexOf() compares whole strings and case, and gives -1 when nothing matches: "Plane" is
    // refused where "plane" is index 1 of the projections. The index has a meaning for the caller,
    // so the order of choices must match the tables it is used with.
    chosen = int(choices.indexOf(p.parser.value(option)));
    if (chosen < 0) {
        error = QStringLiteral("--%1 %2: use %3")
                    .arg(option.names().constFirst(), quoted(p.parser.value(option)),
                         choices.join(QStringLiteral(", ")));
        return false;
    }
    return true;
}

// Settles the size of the picture, the part of the canvas kept and the colour behind it. Scale and
// crop have defaults and are always read; the pixel bound and the background are read when set and
// otherwise keep the value Options came with.
ExitStatus checkFraming(const Parser &p, Options &options, QString &error)
{
    if (!finiteNumber(p, p.scale, options.scale, error)) {
        return Usage;
    }
    // 0 is shut out since it would leave no picture, and values above 1 since the option shrinks
    // and does not enlarge; 1 itself is allowed and is the default.
    if (!(options.scale > 0.0 && options.scale <= 1.0)) {
        error = QStringLiteral("--scale %1: not a factor above 0 and at most 1").arg(quoted(p.parser.value(p.scale)));
        return Usage;
    }
    if (p.parser.isSet(p.maxMegapixels)) {
        if (!finiteNumber(p, p.maxMegapixels, options.maxMegapixels, error)) {
            return Usage;
        }
        // There is no upper limit: a bound larger than the canvas simply does not bind, as --scale
        // still caps the size.
        if (!(options.maxMegapixels > 0.0)) {
            error = QStringLiteral("--max-megapixels %1: not above 0").arg(quoted(p.parser.value(p.maxMegapixels)));
            return Usage;
        }
    }
    const QString part = p.parser.value(p.crop);
    if (part == QLatin1String("covered")) {
        options.crop = Crop::Covered;
    } else if (part == QLatin1String("inner")) {
        options.crop = Crop::Inner;
    } else if (part == QLatin1String("none")) {
        options.crop = Crop::None;
    } else {
        error = QStringLiteral("--crop %1: unknown part, use covered, inner or none").arg(quoted(part));
        return Usage;
    }
    if (p.parser.isSet(p.background)) {
        const QString name = p.parser.value(p.background);
        options.background = QColor::fromString(name);
        if (!options.background.isValid()) {
            error = QStringLiteral("--background %1: not a colour name or #rrggbb").arg(quoted(name));
            return Usage;
        }
        // QColor also reads "transparent" and #aarrggbb, so a valid colour may be see-through:
        // #80ff0000 has alpha 128 and is refused here, #ff0000 has 255 and passes.
        if (options.background.alpha() != 255) {
            error = QStringLiteral("--background %1: not an opaque colour").arg(quoted(name));
            return Usage;
        }
    }
    return Success;
}

// A panorama's model, projection, lens and level; a pair has none of them.
ExitStatus checkWide(const Parser &p, Options &options, QString &error)
{
    // Needs photoPaths as checkImages() left it. A pair or the sample is refused these options
    // even with their default values, since being set is what counts.
    for (const QCommandLineOption *option : {&p.model, &p.projection, &p.lens, &p.noStraighten}) {
        if (p.parser.isSet(*option) && options.photoPaths.isEmpty()) {
            error = QStringLiteral("--%1 applies to a panorama of three photos or more")
                        .arg(option->names().constFirst());
            return Usage;
        }
    }
    int model = 0;
    int projection = 0;
    int lens = 0;
    // The || chain stops at the first option that fails, so error keeps the message about that
    // one.
    if (!oneOf(p, p.model, {QStringLiteral("auto"), QStringLiteral("rotation"), QStringLiteral("homography")}, model,
               error)
        || !oneOf(p, p.projection,
                  {QStringLiteral("auto"), QStringLiteral("plane"), QStringLiteral("cylindrical"),
                   QStringLiteral("spherical")},
                  projection, error)
        || !oneOf(p, p.lens, {QStringLiteral("auto"), QStringLiteral("none"), QStringLiteral("k1")}, lens, error)) {
        return Usage;
    }
    // 2 is the place of "homography" in the choices above. With --model auto the three options are
    // accepted, although the homography model may still be chosen later; just an explicit request
    // for it contradicts them.
    if (model == 2 && (p.parser.isSet(p.projection) || p.parser.isSet(p.lens) || p.parser.isSet(p.noStraighten))) {
        error = QStringLiteral("--projection, --lens and --no-straighten apply to the rotation model, not to "
                               "--model homography");
        return Usage;
    }
    // Indexed by the positions oneOf() returned, so these entries must stay in the order of the
    // choice lists: --lens none gives lens 1 and so NoLens.
    const TavoStitchingPanoramaOptions::Model models[] = {TavoStitchingPanoramaOptions::AutoModel,
                                                           TavoStitchingPanoramaOptions::RotationModel,
                                                           TavoStitchingPanoramaOptions::HomographyModel};
    const TavoStitchingPanoramaOptions::Lens lenses[] = {
        TavoStitchingPanoramaOptions::AutoLens, TavoStitchingPanoramaOptions::NoLens,
        TavoStitchingPanoramaOptions::RadialLens};
    // Has no entry for "auto", so its indices are one less than those of the choices: spherical is
    // choice 3 and kinds[2].
    const TavoStitchingProjection::Kind kinds[] = {TavoStitchingProjection::Plane,
                                                    TavoStitchingProjection::Cylindrical,
                                                    TavoStitchingProjection::Spherical};
    options.wide.model = models[model];
    options.wide.lens = lenses[lens];
    // For "auto", index 0, options.wide.projection is left as it came; subtracting 1 without this
    // test would read before the table.
    if (projection > 0) {
        options.wide.projection = kinds[projection - 1];
    }
    options.wide.straighten = !p.parser.isSet(p.noStraighten);
    return Success;
}

// value of option as a whole number from lowest to highest.
bool wholeNumber(const Parser &p, const QCommandLineOption &option, int lowest, int highest, int &value, QString &error)
{
    bool ok = false;
    // toInt() fails on an empty text, on "12.5" and on a number too big for int, so such input
    // ends in the same message as one out of range. As in finiteNumber(), value is overwritten
    // even when the result is false.
    value = p.parser.value(option).toInt(&ok);
    if (!ok || value < lowest || value > highest) {
        error = QStringLiteral("--%1 %2: not a whole number from %3 to %4")
                    .arg(option.names().constFirst(), p.parser.value(option))
                    .arg(lowest)
                    .arg(highest);
        return false;
    }
    return true;
}

// --min-score and --min-matches: what registration accepts; with a
// homography given nothing is registered.
ExitStatus checkAcceptance(const Parser &p, Options &options, QString &error)
{
    // Refused instead of ignored: with a homography given no registration takes place, and a limit
    // on it would silently do nothing.
    for (const QCommandLineOption *option : {&p.minScore, &p.minMatches}) {
        if (p.parser.isSet(*option) && (p.parser.isSet(p.homography) || p.parser.isSet(p.homographyFile))) {
            error = QStringLiteral("--%1 applies to photos that are registered, not with -H or --homography-file")
                        .arg(option->names().constFirst());
            return Usage;
        }
    }
    if (p.parser.isSet(p.minScore)) {
        if (!finiteNumber(p, p.minScore, options.minScore, error)) {
            return Usage;
        }
        if (!(options.minScore >= 0.0 && options.minScore <= 1.0)) {
            error = QStringLiteral("--min-score %1: not a score from 0 to 1").arg(quoted(p.parser.value(p.minScore)));
            return Usage;
        }
    }
    // The && reads the number just when the option is set. Otherwise options.minMatches keeps what
    // it held; the lower bound of 4 is the number of matches that determine a homography.
    if (p.parser.isSet(p.minMatches)
        && !wholeNumber(p, p.minMatches, minimumMatches, TavoStitchingRegistrationOptions().maxFeatures,
                        options.minMatches, error)) {
        return Usage;
    }
    return Success;
}

// The one thread count of the run: --threads, else what OpenMP read from
// OMP_NUM_THREADS (the first level of "8,4"; every core when it is unset, 0
// or not a number), brought into the same range: 100000 threads would take
// seconds to start, and more fail in the runtimes.
ExitStatus checkThreads(const Parser &p, Options &options, QString &error)
{
    // The environment is adjusted where the option is refused: OMP_NUM_THREADS=100000 runs with
    // 1024 threads, --threads 100000 ends with an error.
    if (!p.parser.isSet(p.threads)) {
        options.threads = std::clamp(omp_get_max_threads(), 1, maxThreads);
        return Success;
    }
    return wholeNumber(p, p.threads, 1, maxThreads, options.threads, error) ? Success : Usage;
}

// Checks that the output path can name a picture Qt writes, and derives the format from it.
// Nothing is created or opened here.
ExitStatus checkOutput(const Parser &p, Options &options, QString &error)
{
    options.outputPath = p.parser.value(p.output);
    const QString &path = options.outputPath;
    // Returns Failure, not Usage: the command line is well formed, and what stands in the way is
    // the state of the disk. The exit status is therefore 1 instead of 2.
    if (QFileInfo(path).isDir()) {
        error = QStringLiteral("OUTPUT %1: is a directory").arg(quoted(path));
        return Failure;
    }
    // Takes what follows the last dot, in lower case, because Qt lists its formats that way:
    // "wall.old.PNG" gives "png".
    options.encoding.format = QFileInfo(path).suffix().toLower().toLatin1();
    if (options.encoding.format.isEmpty()) {
        error = QStringLiteral("OUTPUT %1: no extension to tell the image format by").arg(quoted(path));
        return Usage;
    }
    const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    if (!writable.contains(options.encoding.format)) {
        error = QStringLiteral("OUTPUT %1: Qt cannot write the format '%2'; it writes %3")
                    .arg(quoted(path), QString::fromLatin1(options.encoding.format),
                         QString::fromLatin1(writable.join(", ")));
        return Usage;
    }
    return Success;
}

// Accepts a compression setting just for a format it acts on. It reads encoding.format, so
// checkOutput() has to have succeeded before. Settings not given stay as Options holds them.
ExitStatus checkEncoding(const Parser &p, Options &options, QString &error)
{
    const QByteArray &format = options.encoding.format;
    if (p.parser.isSet(p.quality)) {
        // Qt lists JPEG under two names and the format is the extension as typed, so both have to
        // be compared.
        if (format != "jpeg" && format != "jpg" && format != "webp") {
            error =
                QStringLiteral("--quality applies to JPEG and WebP output, not '%1'").arg(QString::fromLatin1(format));
            return Usage;
        }
        if (!wholeNumber(p, p.quality, 0, 100, options.encoding.quality, error)) {
            return Usage;
        }
    }
    if (p.parser.isSet(p.pngLevel)) {
        if (format != "png") {
            error = QStringLiteral("--png-level applies to PNG output, not '%1'").arg(QString::fromLatin1(format));
            return Usage;
        }
        if (!wholeNumber(p, p.pngLevel, 0, 9, options.encoding.pngLevel, error)) {
            return Usage;
        }
    }
    return Success;
}

// Each file written replaces the file its path names: no output may be an
// input or another output, however the two paths are spelled.
ExitStatus checkFilesApart(const Options &options, QString &error)
{
    struct NamedFile {
        QString role;
        QString path;
    };
    // Collects the files the run reads. The sample reads built-in resources, which no output can
    // replace, so its list stays empty; a panorama has photoPaths and no SOURCE or REFERENCE.
    QList<NamedFile> inputs;
    if (!options.sample) {
        for (const QString &path : options.photoPaths) {
            inputs.append({QStringLiteral("photo"), path});
        }
        if (options.photoPaths.isEmpty()) {
            inputs.append({QStringLiteral("SOURCE"), options.sourcePath});
            inputs.append({QStringLiteral("REFERENCE"), options.referencePath});
        }
        if (!options.homographyFile.isEmpty()) {
            inputs.append({QStringLiteral("--homography-file"), options.homographyFile});
        }
    }
    const QList<NamedFile> outputs = {{QStringLiteral("-o"), options.outputPath},
                                      {QStringLiteral("--report"), options.reportPath},
                                      {QStringLiteral("--homography-out"), options.homographyOut}};
    // Starts with the inputs and grows by each output that passed, so an output is compared with
    // the inputs and with the outputs before it, and each pair of outputs is compared once. With
    // -o out.png --report out.png, -o passes and is added, then --report is refused as the same
    // file as -o.
    QList<NamedFile> earlier = inputs;
    for (const NamedFile &output : outputs) {
        // An empty path means the option was not given; without this test two absent outputs would
        // be compared as if they were files.
        if (output.path.isEmpty()) {
            continue;
        }
        const FileIdentity written(output.path);
        for (const NamedFile &other : std::as_const(earlier)) {
            if (FileIdentity(other.path) == written) {
                // The four strings go into one arg() call, which fills the places in a single
                // pass: a "%3" inside a path is then left as it is. Chained calls would take it
                // for a place to fill.
                error = QStringLiteral("%1 %2: the same file as %3 %4")
                            .arg(output.role, quoted(output.path), other.role, quoted(other.path));
                return Usage;
            }
        }
        earlier.append(output);
    }
    return Success;
}

} // namespace

// Returns Success with options filled, or another status with error set. arguments begins with the
// program's name, as QCoreApplication::arguments() gives it, since the parser skips the first
// entry. Cheap checks of single options come first, then the images, then what depends on them,
// and the output last.
ExitStatus parseOptions(const QStringList &arguments, Options &options, QString &error)
{
    Parser p;
    // parse() reports an error and returns, where process() would print it and exit by itself; so
    // errors keep this program's form and status 2. It also leaves --help and --version to be
    // handled below.
    if (!p.parser.parse(arguments)) {
        error = p.parser.errorText() + QStringLiteral(" (see --help)");
        return Usage;
    }
    // addHelpOption() adds --help-all too but returns just the plain help option, so that one is
    // asked for by name. Both print the same text.
    if (p.parser.isSet(p.help) || p.parser.isSet(QStringLiteral("help-all"))) {
        // Qt's text names the program by the path it was started by.
        QString text = p.parser.helpText();
        const QString started = QStringLiteral("Usage: ") + QCoreApplication::arguments().constFirst();
        // Replaces the path just where the text begins as expected; a help text worded otherwise,
        // such as a translated one, is printed unchanged.
        if (text.startsWith(started)) {
            text.replace(0, started.size(), QStringLiteral("Usage: ") + QCoreApplication::applicationName());
        }
        std::fputs(text.toLocal8Bit().constData(), stdout);
        std::exit(Success);
    }
    if (p.parser.isSet(p.version)) {
        // Prints the version and exits, so nothing after it runs.
        p.parser.showVersion();
    }
    // Tested before --gpu-info, which may be combined with it. Without the option options.device
    // is left as it came.
    if (p.parser.isSet(p.device)) {
        options.device = p.parser.value(p.device).toLatin1();
        if (options.device != "host" && options.device != "cuda") {
            error = QStringLiteral("--device takes host or cuda, not %1").arg(quoted(p.parser.value(p.device)));
            return Usage;
        }
    }
    ExitStatus status = checkThreads(p, options, error);
    if (status != Success) {
        return status;
    }
    if (p.parser.isSet(p.gpuInfo)) {
        const int deviceOptions = p.parser.isSet(p.device) ? 1 : 0;
        // optionNames() lists the options found, --gpu-info among them, so one name is allowed, or
        // two with --device: --gpu-info --device cuda passes with 2, --gpu-info --threads 4 has 2
        // where 1 is allowed and is refused.
        if (!p.parser.positionalArguments().isEmpty() || p.parser.optionNames().size() > 1 + deviceOptions) {
            error = QStringLiteral("--gpu-info takes no other arguments");
            return Usage;
        }
        options.gpuInfo = true;
        return Success;
    }
    for (const QCommandLineOption *file : {&p.output, &p.report, &p.homographyOut}) {
        // An empty name would later look like an option not given, and the file asked for would be
        // missing without a word. -o is left out because its own test below covers the empty case.
        if (file != &p.output && p.parser.isSet(*file) && p.parser.value(*file).isEmpty()) {
            error = QStringLiteral("--%1: no FILE given").arg(file->names().constFirst());
            return Usage;
        }
        // Written through Qt's files, which take UTF-8 names only.
        if (!qtCanName(p.parser.value(*file))) {
            // The first name of the output option is "o", so the general form would print "--o";
            // it is spelled out as -o.
            error = QStringLiteral("%1 %2: the name is not UTF-8; give the file another")
                        .arg(file == &p.output ? QStringLiteral("-o") : "--" + file->names().constFirst(),
                             quoted(p.parser.value(*file)));
            return Usage;
        }
    }
    // Set before the images and the remaining options are checked, so an error returned from there
    // on leaves the report's path and, a little further down, quiet available to the caller.
    options.reportPath = p.parser.value(p.report);
    options.homographyOut = p.parser.value(p.homographyOut);
    options.sample = p.parser.isSet(p.sample);
    if (p.parser.isSet(p.gain) && p.parser.isSet(p.noGain)) {
        error = QStringLiteral("give at most one of --gain and --no-gain");
        return Usage;
    }
    options.gain = !p.parser.isSet(p.noGain);
    options.quiet = p.parser.isSet(p.quiet);
    status = checkImages(p, options, error);
    if (status != Success) {
        return status;
    }
    // Comes after checkImages(), so a command line without any arguments is told first that images
    // are missing.
    if (!p.parser.isSet(p.output) || p.parser.value(p.output).isEmpty()) {
        error = QStringLiteral("no OUTPUT: give -o OUTPUT");
        return Usage;
    }
    // Each check runs just if the one before it succeeded, so error holds the first fault found.
    // checkWide() is among them because checkImages() has filled photoPaths by now.
    status = checkBlend(p, options, error);
    if (status == Success) {
        status = checkFraming(p, options, error);
    }
    if (status == Success) {
        status = checkAcceptance(p, options, error);
    }
    if (status == Success) {
        status = checkWide(p, options, error);
    }
    if (status != Success) {
        return status;
    }
    if (p.parser.isSet(p.homography)) {
        const QString text = p.parser.value(p.homography);
        // The numbers are read first and normalised only if that worked; either step leaves its
        // reason in error, which is then wrapped with the text given to -H.
        if (!parseHomographyNumbers(text, options.homography, error)
            || !normaliseHomography(options.homography, error)) {
            error = QStringLiteral("-H %1: %2").arg(quoted(text), error);
            return Usage;
        }
        // Marks a homography already held in options.homography. One from --homography-file does
        // not set it: for that, homographyFile is non-empty.
        options.homographyGiven = true;
    }
    status = checkOutput(p, options, error);
    if (status == Success) {
        status = checkFilesApart(options, error);
    }
    // Comes last because the quality and the PNG level are judged against the format that
    // checkOutput() found.
    return status == Success ? checkEncoding(p, options, error) : status;
}
