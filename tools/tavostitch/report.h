// --report: the run as JSON, for programs that drive the tool.
#ifndef REPORT_H
#define REPORT_H

#include "homographyfile.h"

#include <QList>
#include <QSize>
#include <QString>

struct ReportImage {
    QString file; // as given on the command line
    QSize size;
    Homography toOutput; // the image's pixels to OUTPUT's pixels
    double gain = 1.0;
};

struct ReportRegistration {
    QString source;
    QString reference;
    int matches = 0;
    int inliers = 0;
    double rmsPx = 0.0;
    bool accepted = false;
    QString reason; // why the pair was refused; empty when accepted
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
