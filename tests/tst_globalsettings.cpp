/*
 * Tests the process-wide settings object: its defaults, its lifetime, its setters, and its load,
 * save and translation calls. getInstance() creates the object on first use under the given parent
 * and then hands out the same one until that parent is destroyed. Because state stays in that one
 * object, the tests compare all four values after a change or a reset. Floats are compared by
 * their bits where the exact value matters.
 */
#include "recordingtranslator.h"

#include <tavostitchingglobalsettings.h>

#include <QPointer>
#include <QTest>
#include <QTranslator>

#include <cmath>
#include <cstring>
#include <limits>

// The settings exist once per process: CTest runs each slot in a process of
// its own, so that every slot starts from a fresh instance.

namespace {

// Comparing bits tells 0.0 from -0.0, lets a NaN match itself and allows no rounding tolerance,
// unlike QCOMPARE on floats. Copying with memcpy avoids reading a float through an integer
// pointer, which is undefined.
quint32 bitsOf(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The single nearest to 0.8: 0.8 * 2^24 = 13421772.8 rounds up to the
// significand 13421773 = 0xCCCCCD with exponent -1 (biased 126), so
// 0x3F000000 | (0xCCCCCD & 0x7FFFFF). Likewise 0.6 * 2^24 = 10066329.6 gives
// 0x99999A. 5 = 1.25 * 2^2 and 1.25 has the fraction 0x200000.
constexpr quint32 minScoreBits = (126u << 23) | (0xCCCCCDu & 0x7FFFFFu);
constexpr quint32 ambiguityBits = (126u << 23) | (0x99999Au & 0x7FFFFFu);
// The exponent field is the bias 127 plus 2, and the fraction is 0.25 * 2^23 = 0x200000.
constexpr quint32 thresholdBits = (129u << 23) | 0x200000u;
static_assert(minScoreBits == 0x3F4CCCCD && ambiguityBits == 0x3F19999A && thresholdBits == 0x40A00000,
              "hand-worked bit patterns");

// A failed QCOMPARE returns from this helper only. The failure is recorded, but the calling test
// goes on.
void verifyDefaults(TavoStitchingGlobalSettings *settings)
{
    QCOMPARE(bitsOf(settings->getMinScore()), minScoreBits);
    QCOMPARE(bitsOf(settings->getAmbiguity()), ambiguityBits);
    QCOMPARE(bitsOf(settings->getThreshold()), thresholdBits);
    QCOMPARE(settings->getIteration(), 10000);
}

// Each value differs from its default, so a field that a reset misses will show. The floats are
// exact in binary, so their bits are not subject to rounding.
void setOthers(TavoStitchingGlobalSettings *settings)
{
    settings->setMinScore(-0.25f);
    settings->setAmbiguity(2.5f);
    settings->setThreshold(-3.0f);
    settings->setIteration(-1);
}

} // namespace

class tst_GlobalSettings : public QObject
{
    Q_OBJECT

private slots:
    void getInstance_defaults();
    void getInstance_laterParentIgnored();
    void getInstance_freshAfterParentDestroyed();
    void setters_storeAnyValue_data();
    void setters_storeAnyValue();
    void setDefault_restoresAll();
    void loadSave_failAndChangeNothing();
    void trUtf8_sameAsTr();
};

void tst_GlobalSettings::getInstance_defaults()
{
    TavoStitchingGlobalSettings *settings = TavoStitchingGlobalSettings::getInstance(nullptr);
    QVERIFY(settings);
    QVERIFY(!settings->parent());
    verifyDefaults(settings);
    QCOMPARE(settings->getMinScore(), 0.8f);
    QCOMPARE(settings->getAmbiguity(), 0.6f);
    QCOMPARE(settings->getThreshold(), 5.0f);
    // The class name is also the translation context that trUtf8_sameAsTr() expects in its
    // recorded string.
    QCOMPARE(QString(TavoStitchingGlobalSettings::staticMetaObject.className()),
             QStringLiteral("TavoStitchingGlobalSettings"));
}

void tst_GlobalSettings::getInstance_laterParentIgnored()
{
    // The settings object becomes a child of a and is destroyed with it at the end of the test.
    QObject a;
    QObject b;
    TavoStitchingGlobalSettings *first = TavoStitchingGlobalSettings::getInstance(&a);
    QVERIFY(first);
    // A value other than the default shows that the later call neither replaces nor resets the
    // object.
    first->setIteration(7);
    TavoStitchingGlobalSettings *second = TavoStitchingGlobalSettings::getInstance(&b);
    QCOMPARE(second, first);
    QCOMPARE(second->parent(), &a);
    QCOMPARE(second->getIteration(), 7);
    // A null parent does not detach the object from its first one either.
    QCOMPARE(TavoStitchingGlobalSettings::getInstance(nullptr), first);
    QCOMPARE(first->parent(), &a);
}

void tst_GlobalSettings::getInstance_freshAfterParentDestroyed()
{
    auto *parent = new QObject;
    // QPointer turns null when the object is deleted; a raw pointer would dangle and could not be
    // tested after the parent is gone.
    QPointer<TavoStitchingGlobalSettings> first = TavoStitchingGlobalSettings::getInstance(parent);
    QVERIFY(first);
    // Changed values make the later check for defaults meaningful: the fresh object must not take
    // over anything from the deleted one.
    setOthers(first);
    delete parent;
    QVERIFY(!first);

    QObject other;
    TavoStitchingGlobalSettings *fresh = TavoStitchingGlobalSettings::getInstance(&other);
    QVERIFY(fresh);
    QCOMPARE(fresh->parent(), &other);
    verifyDefaults(fresh);
    // The new object is now the shared one, so this call must not create a third.
    QCOMPARE(TavoStitchingGlobalSettings::getInstance(nullptr), fresh);
}

void tst_GlobalSettings::setters_storeAnyValue_data()
{
    QTest::addColumn<float>("minScore");
    QTest::addColumn<float>("ambiguity");
    QTest::addColumn<float>("threshold");
    QTest::addColumn<int>("iteration");
    QTest::newRow("ordinary") << 0.5f << 0.75f << 2.0f << 500;
    QTest::newRow("negative") << -1.5f << -0.6f << -5.0f << -1;
    QTest::newRow("zero and negative zero") << 0.0f << -0.0f << 0.0f << 0;
    // The smallest denormal would turn into zero if it were flushed, and the infinity and the
    // lowest int would change under any clamping.
    QTest::newRow("extremes") << std::numeric_limits<float>::max() << std::numeric_limits<float>::denorm_min()
                              << -std::numeric_limits<float>::infinity() << std::numeric_limits<int>::min();
    QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << 1e-30f << 1e30f
                                  << std::numeric_limits<int>::max();
}

void tst_GlobalSettings::setters_storeAnyValue()
{
    QFETCH(float, minScore);
    QFETCH(float, ambiguity);
    QFETCH(float, threshold);
    QFETCH(int, iteration);
    // Rows run in the same process share this object, so each row sets all four values and does
    // not depend on the row before.
    TavoStitchingGlobalSettings *settings = TavoStitchingGlobalSettings::getInstance(nullptr);
    settings->setMinScore(minScore);
    settings->setAmbiguity(ambiguity);
    settings->setThreshold(threshold);
    settings->setIteration(iteration);
    QCOMPARE(bitsOf(settings->getMinScore()), bitsOf(minScore));
    QCOMPARE(bitsOf(settings->getAmbiguity()), bitsOf(ambiguity));
    QCOMPARE(bitsOf(settings->getThreshold()), bitsOf(threshold));
    QCOMPARE(settings->getIteration(), iteration);
}

void tst_GlobalSettings::setDefault_restoresAll()
{
    TavoStitchingGlobalSettings *settings = TavoStitchingGlobalSettings::getInstance(nullptr);
    setOthers(settings);
    QCOMPARE(settings->getIteration(), -1);
    settings->setDefault();
    verifyDefaults(settings);
    // Starts again from a NaN in a single field, which the reset must overwrite like any other
    // value.
    settings->setThreshold(std::numeric_limits<float>::quiet_NaN());
    settings->setDefault();
    verifyDefaults(settings);
}

void tst_GlobalSettings::loadSave_failAndChangeNothing()
{
    TavoStitchingGlobalSettings *settings = TavoStitchingGlobalSettings::getInstance(nullptr);
    // On a new object a failed load must leave the defaults in place.
    QVERIFY(!settings->load());
    verifyDefaults(settings);
    setOthers(settings);
    QVERIFY(!settings->save());
    // Loading after the failed save must neither bring back the defaults nor alter the values just
    // set.
    QVERIFY(!settings->load());
    QCOMPARE(bitsOf(settings->getMinScore()), bitsOf(-0.25f));
    QCOMPARE(bitsOf(settings->getAmbiguity()), bitsOf(2.5f));
    QCOMPARE(bitsOf(settings->getThreshold()), bitsOf(-3.0f));
    QCOMPARE(settings->getIteration(), -1);
}

void tst_GlobalSettings::trUtf8_sameAsTr()
{
    TavoTest::RecordingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // The recorded string joins context, source text, disambiguation and count, so it shows that
    // all the arguments reach the translator.
    QCOMPARE(TavoStitchingGlobalSettings::trUtf8("Threshold", "ransac", 1),
             QStringLiteral("TavoStitchingGlobalSettings|Threshold|ransac|1"));
    QCOMPARE(TavoStitchingGlobalSettings::trUtf8("Threshold"), TavoStitchingGlobalSettings::tr("Threshold"));
    // With the translator removed, the lookup falls back to the source text, which the last check
    // relies on.
    QVERIFY(QCoreApplication::removeTranslator(&translator));
    QCOMPARE(TavoStitchingGlobalSettings::trUtf8("Threshold"), QStringLiteral("Threshold"));
}

// Creates a QCoreApplication without a GUI, which is enough for installing translators.
QTEST_GUILESS_MAIN(tst_GlobalSettings)

#include "tst_globalsettings.moc"
