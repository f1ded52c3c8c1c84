#ifndef TAVOSTITCHINGIMAGEUTIL_H
#define TAVOSTITCHINGIMAGEUTIL_H

#include "tavostitchingcore_export.h"

// Carries no data and no operations; kept so that the editor's binary
// interface stays complete.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingImageUtil
{
public:
    TavoStitchingImageUtil &operator=(const TavoStitchingImageUtil &other);
};

#endif
