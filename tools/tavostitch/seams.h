// Where the photos meet: the seams of the multi-band join chosen on the
// command line, and the label map saved as an image, one colour a photo,
// and read back.
#ifndef SEAMS_H
#define SEAMS_H

#include "cropping.h"
#include "messages.h"

#include <tavostitchingpanorama.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QImage>
#include <QList>
#include <QRect>
#include <QSaveFile>
#include <QString>
#include <QStringList>

struct SeamOptions {
    TavoStitchingPanorama::Seam seam = TavoStitchingPanorama::GraphCut;
    QString savePath; // --save-seams, empty when not asked for
    QString loadPath; // --load-seams, empty when not asked for
};

// --seam, --save-seams and --load-seams.
struct SeamCommandLine {
    QCommandLineOption seam;
    QCommandLineOption save;
    QCommandLineOption load;

    SeamCommandLine();
    QList<QCommandLineOption> options() const;
    // Reads the options into seams: Usage with the reason for an unknown
    // method, a seam or a label map with --blend gradient (which joins at
    // the straight seam), a label map file saved in a format that loses
    // colours, both files one, or a name Qt cannot write.
    ExitStatus read(const QCommandLineParser &parser, bool gradient, SeamOptions &seams, QString &error) const;
};

// The colour of label in a saved label map: photo k's, or black where no
// photo shows.
QRgb seamColour(int label);

// Reads the label map of --load-seams, when asked for, into labels (else
// null) and prints its step: each pixel the photo whose colour it has, or
// none where black. False, naming the file, when it cannot be read or a
// pixel has a colour that is no photo's.
bool loadSeams(const SeamOptions &seams, StepTimer &steps, QImage &labels, QString &error);

// Checks the labels loaded (none: nothing to check) against the canvas of
// the photos; false, naming the file, when a label names a photo that is
// not there or, with Crop::None, their sizes differ. The map is that of the
// picture written, the part of the canvas that crop keeps: with another
// crop its size is checked when the photos' coverage tells that part (see
// seamJoinOptions).
bool checkSeams(const SeamOptions &seams, const QImage &labels, QSize canvas, Crop crop, int photoCount,
                QString &error);

// Writes the part kept of labels (the canvas's label map) to --save-seams,
// when asked for, so that the map lies pixel for pixel on the picture
// written, in the colours of seamColour, and prints its step with the
// legend: "a.jpg #ff0000, b.jpg #00b334", each photo's file (of paths, in
// label order) and colour.
bool saveSeams(const SeamOptions &seams, QSaveFile &file, const QImage &labels, const QRect &kept,
               const QStringList &paths, StepTimer &steps, QString &error);

// Whether the join runs along a label map: seams found, or loaded.
bool alongLabels(const SeamOptions &seams);

// The options of the multi-band join along the seams of seams.seam or,
// when it holds one, along loaded: the map of the picture written, which
// with a crop other than Crop::None lies on the part of the canvas that the
// crop keeps of the photos' coverage (the picture's alpha along any seams).
// misfit receives the line naming the file when that part is not of the
// map's size, and must outlive the join.
TavoStitchingPanorama::Options seamJoinOptions(const SeamOptions &seams, const QImage &loaded, Crop crop,
                                               QString &misfit);

// What assembleAlongLabels made.
struct SeamJoin {
    QImage picture; // null when no picture is made
    QImage labels;  // the label map joined along, of the canvas's size
    QString reason; // the library's, for a null picture
    QString misfit; // for a null picture: the loaded map does not fit, this line says so
};

// The picture of photos placed by toFrame, joined by the multi-band blend
// along the seams of seamJoinOptions, on a canvas that the caller has
// checked: no bound beyond the host's memory (a panorama's caller holds it
// within canvasLimit; a pair has none, as the pair blends have none).
SeamJoin assembleAlongLabels(const QList<QImage> &photos, const QList<QTransform> &toFrame, const SeamOptions &seams,
                             const QImage &loaded, Crop crop, const TavoStitchingPanorama::Progress &progress);

#endif
