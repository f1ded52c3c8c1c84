// --report: the run as JSON, for programs that drive the tool.
#ifndef REPORT_H
#define REPORT_H

#include "homographyfile.h"

#include <tavostitchingcamera.h>

#include <QList>
#include <QSize>
#include <QString>

#include <array>
#include <optional>

struct ReportImage {
    QString file; // as given on the command line
    QSize size;
    Homography toOutput; // the image's pixels to OUTPUT's pixels, where hasHomography
    double gain = 1.0; // the exposure's, one figure
    // What was applied to its red, green and blue: a panorama's gains per
    // channel, else the gain three times.
    std::array<double, 3> channelGains{1.0, 1.0, 1.0};
    // A turning camera's photo on a projection: its camera, and where its
    // first focal came from ("exif", "homographies", "default"). Its
    // pixels reach OUTPUT through a homography only on a plane without
    // lens distortion.
    bool hasHomography = true;
    std::optional<TavoStitchingCamera> camera;
    QString focalSource;
};

// How a panorama's photos were modelled, and the figures the choice took.
struct ReportModel {
    QString kind;   // "rotation" or "homography"
    QString reason; // one line: why
    int matches = 0;           // both figures over the same matches
    double homographyRmsPx = 0; // 0 where not fitted
    double rotationRmsPx = 0;
};

// The surface of a turning camera's picture: OUTPUT pixel (x0 + s X / Z,
// y0 + s Y / Z) on a plane, and so on (see tavostitchingcamera.h), with the
// photos' field of view.
struct ReportProjection {
    QString kind; // "plane", "cylindrical" or "spherical"
    double scalePx = 0;
    double centerX = 0;
    double centerY = 0;
    double acrossDeg = 0;
    double downDeg = 0;
    bool fullTurn = false;
};

struct ReportRegistration {
    QString source;
    QString reference;
    int matches = 0;
    int inliers = 0;
    double rmsPx = 0.0;
    bool accepted = false;
    QString reason; // why the pair was refused; empty when accepted
    QString dropped; // why an accepted pair was left out of the fit; empty when it was used
};

struct ReportLeftOut {
    QString file; // as given on the command line
    QString reason;
};

struct ReportTimings {
    double load = 0.0; // milliseconds
    double registration = 0.0;
    double scale = 0.0;
    double gain = 0.0;
    double blend = 0.0;
    double save = 0.0;
};

struct RunReport {
    QString output;
    QSize canvas;
    double scale = 1.0; // the picture's, against the photos
    std::optional<ReportModel> model;           // a panorama's
    std::optional<ReportProjection> projection; // the rotation model's
    QList<ReportImage> images;
    QList<ReportLeftOut> leftOut;
    QList<ReportRegistration> registration;
    ReportTimings timingsMs;
    QString error; // set when the run failed; images and canvas are then left out
};

// The report as JSON text, each number in the shortest form that reads back
// as the same double.
QByteArray reportJson(const RunReport &report);

#endif
