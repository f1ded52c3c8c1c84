// The panorama of a camera turning about one point: each photo through its
// camera onto the projection the plan chose, and what the report says of
// it; and the photos' EXIF focal lengths that the planning starts from.
#ifndef WIDEPANORAMA_H
#define WIDEPANORAMA_H

#include "loading.h"
#include "messages.h"
#include "options.h"
#include "report.h"

#include <tavostitchingpanoramaplanner.h>

#include <QImage>
#include <QList>
#include <QSaveFile>
#include <QString>

// Per photo: the focal length in pixels that its file's EXIF gives for
// the photo as shown, 0 where the file holds none. Only the first 128 KiB
// of each file are read.
QList<double> exifFocalHints(const QList<PhotoHeader> &headers);

// "model: rotation, cylindrical, 151° x 43° (why)", or for the homography
// model "model: homography (why)".
QString modelLine(const TavoStitchingPanoramaPlan &plan);

// The label map of --load-seams (null when not given) and the file that
// --save-seams writes.
struct WideSeams {
    const QImage &loaded;
    QSaveFile &file;
};

// Joins photos (by index, as options.photoPaths names them) as the rotation
// model of plan places them: the projection's canvas at the reference's
// focal per radian times --scale (lowered to --max-megapixels, the photos
// and their cameras shrunk with it), the exposure gains through the
// cameras, the assembly, the part --crop keeps, OUTPUT written, the report
// filled with the full-size photos' cameras and the picture's projection.
// The photos meet along the seams that options.seams asks for, or along the
// label map loaded. Fails before anything is allocated for the canvas when
// no canvas of the projection holds the photos, the format cannot store it
// or the loaded label map does not fit it.
ExitStatus stitchWidePanorama(const Options &options, const TavoStitchingPanoramaPlan &plan, QList<QImage> &photos,
                              QSaveFile &output, WideSeams seams, StepTimer &steps, RunReport &report,
                              QString &error);

#endif
