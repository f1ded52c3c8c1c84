#ifndef TAVOSTITCHINGGLOBALSETTINGS_H
#define TAVOSTITCHINGGLOBALSETTINGS_H

#include "tavostitchingcore_export.h"

#include <QObject>

// The process-wide stitching parameters, in memory only: minimum score,
// ambiguity, threshold and iteration count. The setters store any value.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingGlobalSettings : public QObject
{
    Q_OBJECT

public:
    // The first call creates the instance with parent (null allowed) and the
    // defaults; later calls return it and ignore parent. Once the parent has
    // destroyed it, the next call creates a fresh one with the defaults.
    // Null only when the instance cannot be allocated.
    static TavoStitchingGlobalSettings *getInstance(QObject *parent);

    // Same as tr(); kept beside it for callers of the older Qt interface.
    static QString trUtf8(const char *sourceText, const char *disambiguation = nullptr, int n = -1);

    ~TavoStitchingGlobalSettings() override;

    float getMinScore();
    void setMinScore(float minScore);
    float getAmbiguity();
    void setAmbiguity(float ambiguity);
    float getThreshold();
    void setThreshold(float threshold);
    int getIteration();
    void setIteration(int iteration);

    // Puts all four parameters back to 0.8, 0.6, 5 and 10000.
    void setDefault();
    // Nothing is stored anywhere: returns false and changes nothing.
    bool load();
    // Nothing is stored anywhere: returns false and writes nothing.
    bool save();

private:
    explicit TavoStitchingGlobalSettings(QObject *parent);

    float m_minScore;
    float m_ambiguity;
    float m_threshold;
    int m_iteration;

    static TavoStitchingGlobalSettings *m_instance;
};

#endif
