/*
 * Gives the context its QObject parentage and forwards trUtf8 to tr with the arguments unchanged.
 */
#include "tavostitchingcontext.h"

TavoStitchingContext::TavoStitchingContext(QObject *parent)
    : QObject(parent)
{
}

TavoStitchingContext::~TavoStitchingContext() = default;

QString TavoStitchingContext::trUtf8(const char *sourceText, const char *disambiguation, int n)
{
    return tr(sourceText, disambiguation, n);
}
