// Finding the homography from the photographs themselves, and checking one
// given by hand with the same geometry.
#ifndef REGISTERING_H
#define REGISTERING_H

#include "homographyfile.h"
#include "loading.h"
#include "options.h"
#include "report.h"

#include <tavostitchingregistration.h>

#include <QSize>
#include <QString>

// The registration's options for the run options describe: its threads,
// --min-score and --min-matches.
TavoStitchingRegistrationOptions registrationOptions(const Options &options);

// Registers SOURCE onto REFERENCE with the registration's options for the
// run. The evidence goes to evidence whether or not the pair is accepted;
// on refusal returns false with the reason in error, naming both files.
bool registerPhotos(const Photos &photos, const Options &options, const QString &sourceName,
                    const QString &referenceName, Homography &homography, ReportRegistration &evidence,
                    QString &error);

// "register: 1843 of 2210 matches agree, 0.04 px rms"
QString registrationLine(const ReportRegistration &evidence);

// Refuses a homography given by hand (-H or a file, named by role) that would
// make a degenerate picture of a SOURCE of the given size.
bool checkGivenHomography(const Homography &homography, QSize source, const QString &role, QString &error);

// The largest distance between where a and b send the corners of an image
// of the given size; infinite when either sends one beyond the horizon.
double largestCornerDistance(const Homography &a, const Homography &b, QSize size);

#endif
