/*
 * Assignment leaves the object unchanged; there is no data to copy.
 */
#include "tavostitchinghomography.h"

TavoStitchingHomography &TavoStitchingHomography::operator=(const TavoStitchingHomography &)
{
    return *this;
}
