/*
 * Assignment ignores its argument, because the class holds no data.
 */
#include "tavostitchingimageutil.h"

TavoStitchingImageUtil &TavoStitchingImageUtil::operator=(const TavoStitchingImageUtil &)
{
    return *this;
}
