/*
 * Assignment copies nothing, as the class has no data members.
 */
#include "tavostitchingfeature.h"

TavoStitchingFeature &TavoStitchingFeature::operator=(const TavoStitchingFeature &)
{
    return *this;
}
