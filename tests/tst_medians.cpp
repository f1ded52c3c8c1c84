// The median of a refinement's values, found near a guess: the same value
// as a sort gives, wherever the guess lies.
#include <pair/medians.h>

#include <QTest>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

class tst_Medians : public QObject {
    Q_OBJECT

private slots:
    void medianNear_asSorted_data();
    void medianNear_asSorted();
};

namespace {

// Sizes of residuals: mostly small, some large, as a fit's are.
std::vector<double> residualSizes(int count, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 2);
    std::exponential_distribution<double> outlier(0.05);
    std::vector<double> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(i % 10 == 0 ? outlier(random) : std::abs(noise(random)));
    }
    return values;
}

// count[i] values of value[i], in a shuffled order.
std::vector<double> shuffled(std::initializer_list<std::pair<int, double>> runs)
{
    std::vector<double> values;
    for (const auto &[count, value] : runs) {
        values.insert(values.end(), size_t(count), value);
    }
    std::shuffle(values.begin(), values.end(), std::mt19937(4));
    return values;
}

double sortedMiddle(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

void tst_Medians::medianNear_asSorted_data()
{
    QTest::addColumn<std::vector<double>>("values");
    // The guess as a multiple of the median; a negative multiple gives a
    // negative guess, which means none.
    QTest::addColumn<double>("guessTimesMedian");

    const std::vector<double> odd = residualSizes(15001, 1);
    const std::vector<double> even = residualSizes(4000, 2);
    QTest::newRow("the guess at the median") << odd << 1.0;
    QTest::newRow("the guess a little below") << odd << 0.95;
    QTest::newRow("the guess a little above, an even count") << even << 1.08;
    QTest::newRow("the median just inside the range kept") << even << 1 / 1.0999;
    // A guess of 10 keeps 9 to 11, both exact.
    QTest::newRow("the median on the lower edge of the range kept")
        << shuffled({{500, 1.0}, {1, 9.0}, {500, 20.0}}) << 10 / 9.0;
    QTest::newRow("the median on the upper edge of the range kept")
        << shuffled({{500, 1.0}, {1, 11.0}, {500, 20.0}}) << 10 / 11.0;
    QTest::newRow("the median just above the range kept") << odd << (1 - 1e-12) / 1.1;
    QTest::newRow("the guess far below") << odd << 0.2;
    QTest::newRow("the guess far above") << even << 5.0;
    QTest::newRow("no guess") << odd << -1.0;
    std::vector<double> ties = residualSizes(3001, 3);
    std::fill(ties.begin() + 1000, ties.begin() + 2200, 1.5);
    QTest::newRow("ties across the median") << ties << 1.0;
    QTest::newRow("all the same") << std::vector<double>(101, 0.25) << 1.0;
    std::vector<double> zeros(301, 0.0);
    std::fill(zeros.begin(), zeros.begin() + 100, 3.0);
    QTest::newRow("zeros, guessed 0") << zeros << 1.0;
    QTest::newRow("one value") << std::vector<double>{7.0} << 1.0;
}

void tst_Medians::medianNear_asSorted()
{
    QFETCH(std::vector<double>, values);
    QFETCH(double, guessTimesMedian);

    const double expected = sortedMiddle(values);
    const double guess = guessTimesMedian * expected;
    const double found = PhotometricRefinement::medianNear(values, guess);
    QVERIFY2(found == expected, qPrintable(QStringLiteral("%1 instead of %2").arg(found, 0, 'g', 17).arg(expected, 0, 'g', 17)));
}

QTEST_GUILESS_MAIN(tst_Medians)
#include "tst_medians.moc"
