// The command line: what the user asked for, checked before any file is read.
#ifndef OPTIONS_H
#define OPTIONS_H

#include "cropping.h"
#include "homographyfile.h"
#include "messages.h"
#include "writing.h"

#include <tavostitchingpanoramaplanner.h>
#include <tavostitchingregistration.h>

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

// The most photos one panorama joins.
constexpr int maxPhotos = 64;

struct Options {
    bool gpuInfo = false;
    bool sample = false;
    QString sourcePath;
    QString referencePath;
    // What messages and the report call them: the paths given, the
    // sample's files as the source ships them.
    QString sourceName;
    QString referenceName;
    // More than two photos: a panorama of these, each file once, in the
    // order given; duplicates lists the paths given again, each with the
    // path of the same file given first.
    QStringList photoPaths;
    QList<std::pair<QString, QString>> duplicates;
    // Set when -H gave the homography; otherwise it comes from homographyFile,
    // and when that is empty too, from registering the photographs.
    bool homographyGiven = false;
    Homography homography;
    QString homographyFile;
    // What registration accepts: --min-score and --min-matches, else its defaults.
    double minScore = TavoStitchingRegistrationOptions().minScore;
    int minMatches = TavoStitchingRegistrationOptions().minInliers;
    // --sample: the shipped exact homography the registered one is compared with.
    QString truthFile;
    QString outputPath;
    Encoding encoding; // the format from OUTPUT's extension
    bool gradient = false;
    double centerWeight = 0.5;
    // A panorama's model, projection, lens and level (--model, --projection,
    // --lens, --no-straighten); the focal hints come from the photos' files.
    TavoStitchingPanoramaOptions wide;
    // The picture's scale: --scale, lowered where --max-megapixels (0 for
    // none) bounds the canvas.
    double scale = 1.0;
    double maxMegapixels = 0.0;
    Crop crop = Crop::Covered;
    QColor background; // --background, opaque; invalid when not given
    bool gain = true; // unless --no-gain
    bool quiet = false;
    QString homographyOut; // --homography-out, empty when not asked for
    QString reportPath;    // --report, empty when not asked for
    int threads = 1;       // 1 ... 1024: --threads, else OMP_NUM_THREADS, else every core
    QByteArray device;     // --device: host or cuda; empty lets the library choose
};

// Reads the command line into options. Returns Success when the run can
// start, otherwise the status to exit with and the reason in error. --help
// and --version print and exit here, as Qt's parser does.
ExitStatus parseOptions(const QStringList &arguments, Options &options, QString &error);

#endif
