// Where the photos meet: the seams of the multi-band join chosen on the
// command line, and the label map saved as an image, one colour a photo,
// and read back.
#ifndef SEAMS_H
#define SEAMS_H

#include "messages.h"

#include <tavostitchingpanorama.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QImage>
#include <QList>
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

// Checks the labels loaded (none: nothing to check) against the picture of
// the photos; false, naming the file, when their sizes differ or a label
// names a photo that is not there.
bool checkSeams(const SeamOptions &seams, const QImage &labels, QSize picture, int photoCount, QString &error);

// Writes labels to --save-seams, when asked for, in the colours of
// seamColour and prints its step with the legend: "a.jpg #ff0000,
// b.jpg #00b334", each photo's file (of paths, in label order) and colour.
bool saveSeams(const SeamOptions &seams, QSaveFile &file, const QImage &labels, const QStringList &paths,
               StepTimer &steps, QString &error);

// Whether the join runs along a label map: seams found, or loaded.
bool alongLabels(const SeamOptions &seams);

// The picture of photos placed by toFrame, joined by the multi-band blend
// along the label map of seams.seam or, when it holds one, of loaded;
// labels receives the map joined along. False with the library's reason
// when no picture is made.
bool assembleAlongLabels(const QList<QImage> &photos, const QList<QTransform> &toFrame, const SeamOptions &seams,
                         const QImage &loaded, const TavoStitchingPanorama::Progress &progress, QImage &picture,
                         QImage &labels, QString &reason);

#endif
