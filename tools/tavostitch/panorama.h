// The panorama of three photographs or more: registered, planned and
// assembled, each step reported as the pair's steps are.
#ifndef PANORAMA_H
#define PANORAMA_H

#include "messages.h"
#include "options.h"
#include "report.h"

#include <QString>

// Runs the panorama that options.photoPaths describe, filling report as it
// goes. Returns Success, or Failure with the reason in error; OUTPUT is
// then not written.
ExitStatus stitchPanorama(const Options &options, RunReport &report, QString &error);

#endif
