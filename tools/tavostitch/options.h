// The command line: what the user asked for, checked before any file is read.
#ifndef OPTIONS_H
#define OPTIONS_H

#include "homographyfile.h"
#include "messages.h"
#include "writing.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct Options {
    bool gpuInfo = false;
    bool sample = false;
    QString sourcePath;
    QString referencePath;
    // Set when -H gave the homography; otherwise it comes from homographyFile.
    bool homographyGiven = false;
    Homography homography;
    QString homographyFile;
    QString outputPath;
    Encoding encoding; // the format from OUTPUT's extension
    bool gradient = false;
    double centerWeight = 0.5;
    bool gain = false;
    bool quiet = false;
    QString homographyOut; // --homography-out, empty when not asked for
    QString reportPath;    // --report, empty when not asked for
    int threads = 0;       // 0: OpenMP's own choice (OMP_NUM_THREADS, else all cores)
    QByteArray device;     // --device: host or cuda; empty lets the library choose
};

// Reads the command line into options. Returns Success when the run can
// start, otherwise the status to exit with and the reason in error. --help
// and --version print and exit here, as Qt's parser does.
ExitStatus parseOptions(const QStringList &arguments, Options &options, QString &error);

#endif
