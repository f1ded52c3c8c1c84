#include "tavostitchingglobalsettings.h"

#include <QMutex>

#include <new>

namespace {

// The singles nearest to 0.8 and 0.6 (0x3F4CCCCD and 0x3F19999A).
constexpr float defaultMinScore = 0.8f;
constexpr float defaultAmbiguity = 0.6f;
constexpr float defaultThreshold = 5.0f;
constexpr int defaultIteration = 10000;

} // namespace

TavoStitchingGlobalSettings *TavoStitchingGlobalSettings::m_instance = nullptr;

namespace {

// Guards the creation in getInstance: the first calls may come from several
// threads at once.
QMutex instanceMutex;

} // namespace

TavoStitchingGlobalSettings::TavoStitchingGlobalSettings(QObject *parent)
    : QObject(parent)
    , m_minScore(defaultMinScore)
    , m_ambiguity(defaultAmbiguity)
    , m_threshold(defaultThreshold)
    , m_iteration(defaultIteration)
{
}

TavoStitchingGlobalSettings::~TavoStitchingGlobalSettings()
{
    // The parent given to the first getInstance may delete us; the next
    // getInstance must then build a new instance, not return this one.
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

TavoStitchingGlobalSettings *TavoStitchingGlobalSettings::getInstance(QObject *parent)
{
    QMutexLocker locker(&instanceMutex);
    if (!m_instance) {
        m_instance = new (std::nothrow) TavoStitchingGlobalSettings(parent);
    }
    return m_instance;
}

QString TavoStitchingGlobalSettings::trUtf8(const char *sourceText, const char *disambiguation, int n)
{
    return tr(sourceText, disambiguation, n);
}

float TavoStitchingGlobalSettings::getMinScore()
{
    return m_minScore;
}

void TavoStitchingGlobalSettings::setMinScore(float minScore)
{
    m_minScore = minScore;
}

float TavoStitchingGlobalSettings::getAmbiguity()
{
    return m_ambiguity;
}

void TavoStitchingGlobalSettings::setAmbiguity(float ambiguity)
{
    m_ambiguity = ambiguity;
}

float TavoStitchingGlobalSettings::getThreshold()
{
    return m_threshold;
}

void TavoStitchingGlobalSettings::setThreshold(float threshold)
{
    m_threshold = threshold;
}

int TavoStitchingGlobalSettings::getIteration()
{
    return m_iteration;
}

void TavoStitchingGlobalSettings::setIteration(int iteration)
{
    m_iteration = iteration;
}

void TavoStitchingGlobalSettings::setDefault()
{
    m_minScore = defaultMinScore;
    m_ambiguity = defaultAmbiguity;
    m_threshold = defaultThreshold;
    m_iteration = defaultIteration;
}

bool TavoStitchingGlobalSettings::load()
{
    return false;
}

bool TavoStitchingGlobalSettings::save()
{
    return false;
}
