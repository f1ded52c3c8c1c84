#ifndef TAVOSTITCHINGCONTEXT_H
#define TAVOSTITCHINGCONTEXT_H

#include "tavostitchingcore_export.h"

#include <QObject>

// One stitching context of the editor. It carries no data: the context
// manager knows it by its address.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingContext : public QObject
{
    Q_OBJECT

public:
    explicit TavoStitchingContext(QObject *parent = nullptr);
    ~TavoStitchingContext() override;

    // Same as tr(); kept beside it for callers of the older Qt interface.
    static QString trUtf8(const char *sourceText, const char *disambiguation = nullptr, int n = -1);
};

#endif
