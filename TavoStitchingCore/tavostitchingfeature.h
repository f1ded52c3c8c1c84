#ifndef TAVOSTITCHINGFEATURE_H
#define TAVOSTITCHINGFEATURE_H

#include "tavostitchingcore_export.h"

// Carries no data and no operations; kept so that the editor's binary
// interface stays complete.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingFeature
{
public:
    TavoStitchingFeature &operator=(const TavoStitchingFeature &other);
};

#endif
