#ifndef TAVOSTITCHINGHOMOGRAPHY_H
#define TAVOSTITCHINGHOMOGRAPHY_H

#include "tavostitchingcore_export.h"

// Carries no data and no operations; kept so that the editor's binary
// interface stays complete.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingHomography
{
public:
    TavoStitchingHomography &operator=(const TavoStitchingHomography &other);
};

#endif
