// Evening out the exposure of the photographs before they are joined.
#ifndef EXPOSURE_H
#define EXPOSURE_H

#include <tavostitchingpanorama.h>

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTransform>

struct ExposureGains {
    double source = 1.0;
    double reference = 1.0;
    int rounds = 0;       // measurements taken
    bool settled = false; // the last measurement asked for no further change
};

// Measures the gains that give source, warped by transform, and reference the
// same mean intensity over the pixels opaque in both. The library's model
// pulls each gain towards 1, so one measurement only closes part of the gap:
// the measurement is repeated with the gains so far applied until it asks for
// no more change (at most maxRounds times), and the gains of all rounds are
// multiplied. The overlap is read once; each round works on its statistics
// and gives what calcGainCompensation gives on the working images with those
// gains. Both images are Format_ARGB32. Returns false with the reason in
// error when the source cannot be warped (device or host memory runs out).
bool measureExposureGains(const QImage &source, const QImage &reference, const QTransform &transform,
                          ExposureGains &gains, QString &error);

// Applies channels[i] to photos[i] (paths[i] its file, gains[i] its
// exposure gain, one figure) and returns the step's line:
// "gain: a.jpg 1.012345 (red 1.0581, green 0.9712, blue 0.9650), ...".
QString applyGains(QList<QImage> &photos, const QList<double> &gains,
                   const QList<TavoStitchingPanorama::ChannelGains> &channels, const QStringList &paths);

#endif
