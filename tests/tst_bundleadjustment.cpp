// The bundle adjustment of a turning camera, on matches made from known
// cameras: it finds their relative rotations, focals and radial term again,
// keeps k1 at 0 where the lens has none, gives the same bits whatever the
// order of its input, and fails softly with a reason; its residual's
// derivatives agree with the residual's own differences.
#include "tavocamerarig.h"

#include <camera/bundleadjustment.h>
#include <camera/focalestimate.h>
#include <camera/initialrotations.h>
#include <camera/rayerror.h>

#include <QTest>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <random>

using CameraModel::BundleOptions;
using CameraModel::BundleResult;
using TavoCameraRig::Rig;

// Lets the lens choice travel through QTest's data table, which stores values as QVariant. The
// macro specialises a template, so it must stand outside any namespace and before the first
// addColumn or QFETCH of this type.
Q_DECLARE_METATYPE(BundleOptions::Lens)

class tst_BundleAdjustment : public QObject {
    Q_OBJECT

private slots:
    // QTest runs a slot ending in _data first, to fill a table, and then calls the slot of the
    // same name once per row. The two names must therefore change together.
    void adjustCameras_recoversTheRig_data();
    void adjustCameras_recoversTheRig();
    void adjustCameras_lensNoneKeepsK1Zero();
    void adjustCameras_fromTheFirstGuess();
    void adjustCameras_sameBitsInAnyOrder();
    void adjustCameras_iterationLimit();
    void adjustCameras_photoWithoutMatchesKeepsItsStart();
    void adjustCameras_badInputFailsSoftly_data();
    void adjustCameras_badInputFailsSoftly();
    void rayError_derivatives_data();
    void rayError_derivatives();
};

namespace {

// The truth turned a little per photo and its focals 8 % long: the start a
// first guess gives, without the guess's own code.
std::vector<TavoStitchingCamera> perturbed(const Rig &rig)
{
    // The copy keeps the true principal points. The fit does not change them, and
    // adjustCameras_recoversTheRig compares them with the truth at the end.
    std::vector<TavoStitchingCamera> start = rig.cameras;
    for (size_t i = 0; i < start.size(); ++i) {
        // The turn is a fixed function of the photo's index, not a random number, so two calls for
        // the same rig give the same start; several tests call this twice and rely on that. Photo
        // 0 is turned as well, by (0, 1, 0.8), so no camera starts at its true rotation.
        const Eigen::Matrix3d turn = TavoCameraRig::cameraToWorld(1.5 * std::sin(3.1 * i), std::cos(1.3 * i), 0.8);
        start[i].rotation = CameraModel::fromEigen(TavoCameraRig::rotationOf(start[i]) * turn);
        // A true focal of 1200 starts at 1296.
        start[i].focalPx *= 1.08;
        // Zeroed even for the rig with k1 = -0.06, so that a fit has to find the lens by itself.
        start[i].k1 = 0;
    }
    return start;
}

// Small and large photos alternate. Their focals are neither equal in pixels nor proportional to
// the width: 1000 / 1200 is 0.833 and 1400 / 1600 is 0.875. A fit that tied the two sizes together
// either way would miss the focal tolerance of 1e-3.
Rig mixedSizes()
{
    Rig rig;
    for (int i = 0; i < 6; ++i) {
        const bool large = i % 2;
        TavoCameraRig::addPhoto(rig, large ? QSize(1600, 1200) : QSize(1200, 900), large ? 1400 : 1000, i * 24,
                                2 * std::sin(i), std::cos(2.0 * i));
    }
    return rig;
}

} // namespace

void tst_BundleAdjustment::adjustCameras_recoversTheRig_data()
{
    // Each row below must give its values in this order and with exactly these types. QTest stops
    // on a mismatch, which is why zeros in the double columns are written 0.0.
    QTest::addColumn<int>("rig");
    QTest::addColumn<double>("sigmaPx");
    QTest::addColumn<double>("outlierShare");
    QTest::addColumn<BundleOptions::Lens>("lens");
    QTest::addColumn<double>("k1");
    QTest::addColumn<double>("rotationToleranceDeg");
    QTest::addColumn<double>("focalTolerance");
    QTest::addColumn<double>("k1Tolerance");

    // Rig 0: 7 photos of 1200 x 900, focal 1200, axes over 150 degrees;
    // 1: 10 photos, focal 1000, all the way round; 2: 6 photos of the 150
    // degree kind, focal 1100, k1 = -0.06; 3: two sizes, focals 1000 and
    // 1400. Exact matches are fitted exactly; 3 % of them anywhere in the
    // photo may move the result by a few thousandths of a degree. With
    // 0.3 px of noise on both points the focal itself is known to about
    // 0.05 %, and across 150 degrees that is 0.07 degrees: there the bounds
    // say what the noise allows.
    const auto exact = BundleOptions::Lens::None;
    const auto fit = BundleOptions::Lens::FitK1;
    const auto automatic = BundleOptions::Lens::Auto;
    // The focal tolerance is relative: 1e-9 of 1200 is about a millionth of a pixel. The last 0.0
    // demands a k1 of exactly 0.
    QTest::newRow("150 degrees, exact") << 0 << 0.0 << 0.0 << exact << 0.0 << 1e-6 << 1e-9 << 0.0;
    QTest::newRow("150 degrees, outliers") << 0 << 0.0 << 0.03 << automatic << 0.0 << 0.01 << 1e-3 << 0.0;
    QTest::newRow("150 degrees, noise and outliers") << 0 << 0.3 << 0.03 << automatic << 0.0 << 0.2 << 2e-3 << 0.0;
    // Told to fit k1, the adjustment may leave it slightly off 0 when there are outliers, so this
    // row has a real tolerance where the automatic rows of the same rig demand 0.
    QTest::newRow("150 degrees, k1 fitted where there is none") << 0 << 0.0 << 0.03 << fit << 0.0 << 0.01 << 1e-3
                                                                 << 1e-4;
    QTest::newRow("full turn, exact") << 1 << 0.0 << 0.0 << automatic << 0.0 << 1e-6 << 1e-9 << 0.0;
    QTest::newRow("full turn, outliers") << 1 << 0.0 << 0.03 << automatic << 0.0 << 0.01 << 1e-3 << 0.0;
    QTest::newRow("full turn, noise and outliers") << 1 << 0.3 << 0.03 << automatic << 0.0 << 0.2 << 2e-3 << 0.0;
    QTest::newRow("k1 fitted, exact") << 2 << 0.0 << 0.0 << fit << -0.06 << 1e-6 << 1e-9 << 1e-9;
    QTest::newRow("k1 fitted, outliers") << 2 << 0.0 << 0.03 << fit << -0.06 << 0.01 << 1e-3 << 1e-4;
    QTest::newRow("k1 found by auto, outliers") << 2 << 0.0 << 0.03 << automatic << -0.06 << 0.01 << 1e-3 << 1e-4;
    // Noise on the points loosens k1 most: 2e-3 is about 3 % of the true 0.06, twenty times the
    // bound of the row without noise.
    QTest::newRow("k1 found by auto, noise and outliers") << 2 << 0.3 << 0.03 << automatic << -0.06 << 0.2 << 2e-3
                                                          << 2e-3;
    QTest::newRow("two sizes, outliers") << 3 << 0.0 << 0.03 << automatic << 0.0 << 0.01 << 1e-3 << 0.0;
    QTest::newRow("two sizes, noise and outliers") << 3 << 0.3 << 0.03 << automatic << 0.0 << 0.2 << 2e-3 << 0.0;
}

namespace {

// Maps the table's rig column to a rig; the numbers must agree with the list in the data function.
// Other tests call it directly with 0 and 2, so a change to those rigs reaches them too.
Rig rigNumber(int rig)
{
    switch (rig) {
    case 0:
        // Seven axes 25 degrees apart, from -75 to 75.
        return TavoCameraRig::turningRig(7, -75, 25, 1200);
    case 1:
        // Ten steps of 36 degrees make 360, so the last photo, at 324, is again one step from the
        // first and the chain closes into a loop.
        return TavoCameraRig::turningRig(10, 0, 36, 1000);
    case 2:
        // Six axes from -62.5 to 62.5 degrees, with the one distorted lens among the rigs.
        return TavoCameraRig::turningRig(6, -62.5, 25, 1100, -0.06);
    default:
        return mixedSizes();
    }
}

} // namespace

void tst_BundleAdjustment::adjustCameras_recoversTheRig()
{
    QFETCH(int, rig);
    QFETCH(double, sigmaPx);
    QFETCH(double, outlierShare);
    QFETCH(BundleOptions::Lens, lens);
    QFETCH(double, k1);
    QFETCH(double, rotationToleranceDeg);
    QFETCH(double, focalTolerance);
    QFETCH(double, k1Tolerance);

    const Rig truth = rigNumber(rig);
    TavoCameraRig::Noise noise;
    noise.sigmaPx = sigmaPx;
    noise.outlierShare = outlierShare;
    const std::vector<CameraModel::PairMatches> pairs = TavoCameraRig::rigMatches(truth, noise);
    // Joining n photos into one connected set takes at least n - 1 pairs, 6 for the 7 photos of
    // rig 0. With fewer, some photo would be tied to nothing and the comparisons below would mean
    // little.
    QVERIFY(pairs.size() >= truth.cameras.size() - 1);

    BundleOptions options;
    options.lens = lens;
    const BundleResult result = CameraModel::adjustCameras(truth.sizes, perturbed(truth), pairs, options);

    QCOMPARE(result.termination, BundleResult::Termination::Converged);
    QVERIFY(!result.reason.isEmpty());
    // A failed QCOMPARE leaves the test function, so this check also protects the indexing of
    // result.cameras below.
    QCOMPARE(result.cameras.size(), truth.cameras.size());
    // Matches fix the cameras only relative to each other, as one turn applied to all of them fits
    // equally well. The start is turned away from the truth, so comparing absolute rotations would
    // fail even after a perfect fit.
    const double rotationError = TavoCameraRig::largestRelativeErrorDeg(result.cameras, truth.cameras);
    QVERIFY2(rotationError < rotationToleranceDeg, qPrintable(QString::number(rotationError)));
    for (size_t i = 0; i < truth.cameras.size(); ++i) {
        // Relative, so that one tolerance serves focals of 1000 and 1400 alike: 1201.2 found for
        // 1200 is an error of 1e-3.
        const double focalError = std::abs(result.cameras[i].focalPx / truth.cameras[i].focalPx - 1);
        QVERIFY2(focalError < focalTolerance, qPrintable(QStringLiteral("photo %1: focal %2 for %3")
                                                             .arg(i)
                                                             .arg(result.cameras[i].focalPx)
                                                             .arg(truth.cameras[i].focalPx)));
        QCOMPARE(result.cameras[i].principalX, truth.cameras[i].principalX);
        QCOMPARE(result.cameras[i].principalY, truth.cameras[i].principalY);
        // All photos share one k1. Because of this check, looking at camera 0 below is enough for
        // the whole set.
        QCOMPARE(result.cameras[i].k1, result.cameras[0].k1);
    }
    // A tolerance of 0: k1 must be left at 0, not fitted near it.
    if (k1Tolerance == 0) {
        // QCOMPARE allows doubles a difference relative to the smaller value. Against 0 that
        // leaves no room, so even 1e-15 fails here.
        QCOMPARE(result.cameras[0].k1, 0.0);
    } else {
        QVERIFY2(std::abs(result.cameras[0].k1 - k1) < k1Tolerance, qPrintable(QString::number(result.cameras[0].k1)));
    }

    // Outliers are counted too: the result must report the number of matches given, not the number
    // that fitted well.
    int matches = 0;
    for (const CameraModel::PairMatches &pair : pairs) {
        matches += int(pair.matches.size());
    }
    QCOMPARE(result.matches, matches);
    QCOMPARE(int(result.pairs.size()), int(pairs.size()));
    // With noise or outliers the remaining error has no small bound, so the residuals are checked
    // for exact matches alone. Each pair is checked as well as the total, since one bad pair could
    // hide in the mean.
    if (sigmaPx == 0 && outlierShare == 0) {
        QVERIFY2(result.rmsPx < 0.1, qPrintable(QString::number(result.rmsPx)));
        for (const CameraModel::PairRms &pair : result.pairs) {
            QVERIFY(pair.rmsPx < 0.1);
        }
    }
}

// Without k1 a distorted set is fitted as well as a pinhole can: k1 stays
// 0 and the pairs end pixels apart, where auto fits them exactly.
void tst_BundleAdjustment::adjustCameras_lensNoneKeepsK1Zero()
{
    const Rig truth = rigNumber(2);
    const std::vector<CameraModel::PairMatches> pairs = TavoCameraRig::rigMatches(truth, {});
    BundleOptions options;
    options.lens = BundleOptions::Lens::None;
    const BundleResult none = CameraModel::adjustCameras(truth.sizes, perturbed(truth), pairs, options);
    QCOMPARE(none.termination, BundleResult::Termination::Converged);
    for (const TavoStitchingCamera &camera : none.cameras) {
        QCOMPARE(camera.k1, 0.0);
    }
    QVERIFY2(none.rmsPx > 1, qPrintable(QString::number(none.rmsPx)));
    // The same pairs and an identical start are used again, so the difference in rmsPx comes from
    // the lens setting alone.
    options.lens = BundleOptions::Lens::Auto;
    const BundleResult automatic = CameraModel::adjustCameras(truth.sizes, perturbed(truth), pairs, options);
    QVERIFY(automatic.rmsPx < 0.1);
    QVERIFY(automatic.iterations > none.iterations);
}

// The chain as the planner will run it: the focal from the pairs'
// homographies, rotations over their spanning tree, then the fit.
void tst_BundleAdjustment::adjustCameras_fromTheFirstGuess()
{
    const Rig truth = rigNumber(0);
    TavoCameraRig::Noise noise;
    noise.outlierShare = 0.03;
    const std::vector<CameraModel::PairMatches> pairs = TavoCameraRig::rigMatches(truth, noise);
    std::vector<CameraModel::PairHomography> homographies;
    for (const CameraModel::PairMatches &pair : pairs) {
        // The homographies are computed from the true cameras, not fitted to the matches. The 3 %
        // of outliers therefore reach the final fit but not the first guess.
        homographies.push_back({pair.source, pair.reference,
                                TavoCameraRig::exactHomography(truth.cameras[pair.source], truth.cameras[pair.reference]),
                                int(pair.matches.size())});
    }
    const CameraModel::FocalEstimate focal = CameraModel::focalFromHomographies(homographies, truth.sizes);
    // Makes sure the focal really came from the homographies and not from some other source, which
    // could hide a failure of this step.
    QCOMPARE(focal.source, CameraModel::FocalSource::Homographies);
    std::vector<TavoStitchingCamera> start(truth.cameras.size());
    for (size_t i = 0; i < start.size(); ++i) {
        start[i].focalPx = focal.focalPx;
        start[i].principalX = truth.cameras[i].principalX;
        start[i].principalY = truth.cameras[i].principalY;
    }
    // The count returned must cover all 7 photos, since the fit below starts from these rotations.
    QCOMPARE(CameraModel::initialRotations(homographies, 3, start), int(start.size()));

    const BundleResult result = CameraModel::adjustCameras(truth.sizes, start, pairs);
    QCOMPARE(result.termination, BundleResult::Termination::Converged);
    QVERIFY(TavoCameraRig::largestRelativeErrorDeg(result.cameras, truth.cameras) < 0.01);
    // One camera's focal is checked, to within 1.2 px of 1200. No options were passed above, so
    // this also exercises the default settings.
    QVERIFY(std::abs(result.cameras[0].focalPx / 1200 - 1) < 1e-3);
}

// Floating-point addition depends on its order: summing the same residuals in another sequence can
// change the last bits, and an iterative fit carries such changes on. The same bits from
// rearranged input therefore show that the input's order does not reach the arithmetic.
void tst_BundleAdjustment::adjustCameras_sameBitsInAnyOrder()
{
    const Rig truth = TavoCameraRig::turningRig(6, -62.5, 25, 1100, -0.06);
    TavoCameraRig::Noise noise;
    // Noise and outliers keep the residuals away from 0, so the sums hold real rounding for a
    // different order to disturb.
    noise.sigmaPx = 0.3;
    noise.outlierShare = 0.03;
    const std::vector<CameraModel::PairMatches> pairs = TavoCameraRig::rigMatches(truth, noise);
    const std::vector<TavoStitchingCamera> start = perturbed(truth);
    const BundleResult first = CameraModel::adjustCameras(truth.sizes, start, pairs);
    QCOMPARE(first.termination, BundleResult::Termination::Converged);

    // The pairs in reverse order, every other one given the other way
    // round, each pair's matches shuffled.
    std::vector<CameraModel::PairMatches> other(pairs.rbegin(), pairs.rend());
    // A fixed seed, so that a failure can be repeated.
    std::mt19937 random(11);
    for (size_t i = 0; i < other.size(); ++i) {
        std::shuffle(other[i].matches.begin(), other[i].matches.end(), random);
        if (i % 2) {
            // Turning a pair round means swapping the photos and the two points of every match.
            // Doing one without the other would describe different geometry, and the results would
            // rightly differ.
            std::swap(other[i].source, other[i].reference);
            for (CameraModel::PointMatch &m : other[i].matches) {
                // The braces build a complete new match from the old values before the assignment,
                // so no coordinate is overwritten before it has been read.
                m = {m.referenceX, m.referenceY, m.sourceX, m.sourceY};
            }
        }
    }
    const BundleResult second = CameraModel::adjustCameras(truth.sizes, start, other);
    QCOMPARE(second.termination, first.termination);
    QCOMPARE(second.iterations, first.iterations);
    QCOMPARE(second.cameras.size(), first.cameras.size());
    for (size_t i = 0; i < first.cameras.size(); ++i) {
        // Compared as bytes because QCOMPARE would accept doubles that differ slightly, which is
        // just what this test must notice.
        QVERIFY(std::memcmp(&first.cameras[i], &second.cameras[i], sizeof(TavoStitchingCamera)) == 0);
    }
    QVERIFY(std::memcmp(&first.rmsPx, &second.rmsPx, sizeof(double)) == 0);
    QCOMPARE(second.pairs.size(), first.pairs.size());
    for (size_t i = 0; i < first.pairs.size(); ++i) {
        // The results must list the pairs in the same order and the same direction, although they
        // were given reversed and every other one swapped.
        QCOMPARE(second.pairs[i].source, first.pairs[i].source);
        QCOMPARE(second.pairs[i].reference, first.pairs[i].reference);
        QVERIFY(std::memcmp(&first.pairs[i].rmsPx, &second.pairs[i].rmsPx, sizeof(double)) == 0);
    }
}

void tst_BundleAdjustment::adjustCameras_iterationLimit()
{
    const Rig truth = TavoCameraRig::turningRig(7, -75, 25, 1200);
    const std::vector<CameraModel::PairMatches> pairs = TavoCameraRig::rigMatches(truth, {});
    BundleOptions options;
    // One iteration is too few from a start with focals 8 % long, so the fit has to end at the
    // limit and still hand back a usable result.
    options.maxIterations = 1;
    options.lens = BundleOptions::Lens::None;
    const BundleResult result = CameraModel::adjustCameras(truth.sizes, perturbed(truth), pairs, options);
    QCOMPARE(result.termination, BundleResult::Termination::IterationLimit);
    QCOMPARE(result.iterations, 1);
    QVERIFY(!result.reason.isEmpty());
    // The reason has to stay on a single line.
    QVERIFY(!result.reason.contains('\n'));
    // The one step taken is kept: closer than the start, not there yet.
    const double error = TavoCameraRig::largestRelativeErrorDeg(result.cameras, truth.cameras);
    // perturbed gives the same cameras again here, so this really is the error of the start that
    // was passed in.
    QVERIFY(error < TavoCameraRig::largestRelativeErrorDeg(perturbed(truth), truth.cameras));
    QVERIFY(result.rmsPx > 0.1);
}

// Photo 0's pairs are given without matches: the others are fitted, the
// lowest of them held, and photo 0 keeps its start.
void tst_BundleAdjustment::adjustCameras_photoWithoutMatchesKeepsItsStart()
{
    const Rig truth = rigNumber(0);
    std::vector<CameraModel::PairMatches> pairs = TavoCameraRig::rigMatches(truth, {});
    for (CameraModel::PairMatches &pair : pairs) {
        if (pair.source == 0 || pair.reference == 0) {
            // The pairs stay in the list and still name photo 0; only their matches go. The
            // adjustment has to tell a photo that is named from one that is measured.
            pair.matches.clear();
        }
    }
    const std::vector<TavoStitchingCamera> start = perturbed(truth);
    const BundleResult result = CameraModel::adjustCameras(truth.sizes, start, pairs);
    QCOMPARE(result.termination, BundleResult::Termination::Converged);
    // Bytes again: photo 0 must not even be rounded, for example by a conversion to another form
    // of rotation and back.
    QVERIFY(std::memcmp(&result.cameras[0], &start[0], sizeof(TavoStitchingCamera)) == 0);
    // Photo 1 is now the lowest with matches. Its rotation is held to settle the common turn that
    // the matches leave open, so it keeps its perturbed value.
    QCOMPARE(result.cameras[1].rotation, start[1].rotation);
    const std::vector<TavoStitchingCamera> fitted(result.cameras.begin() + 1, result.cameras.end());
    const std::vector<TavoStitchingCamera> expected(truth.cameras.begin() + 1, truth.cameras.end());
    // Photo 0 is left out of both lists because it kept its wrong start. The others agree with the
    // truth only relative to each other, as photo 1 is held at a turned rotation.
    QVERIFY(TavoCameraRig::largestRelativeErrorDeg(fitted, expected) < 1e-6);
    for (const CameraModel::PairRms &pair : result.pairs) {
        QVERIFY(pair.source != 0);
    }
}

void tst_BundleAdjustment::adjustCameras_badInputFailsSoftly_data()
{
    // The number picks a case of the switch in the test function, and the text is a fragment that
    // the reason must contain, in upper or lower case. Both ends must be changed together.
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("reason");

    QTest::newRow("pair names a photo beyond the list") << 0 << "names photo";
    QTest::newRow("pair names a negative photo") << 1 << "names photo";
    QTest::newRow("pair names one photo twice") << 2 << "twice";
    QTest::newRow("start focal zero") << 3 << "no focal";
    QTest::newRow("start focal not a number") << 4 << "no focal";
    QTest::newRow("no matches") << 5 << "no matches";
    QTest::newRow("fewer cameras than photos") << 6 << "cameras given";
    QTest::newRow("a match at infinity") << 7 << "not a finite point";
    QTest::newRow("start rotation not a rotation") << 8 << "holds no rotation";
    QTest::newRow("start rotation a reflection") << 9 << "holds no rotation";
    QTest::newRow("loss scale zero") << 10 << "loss scale";
}

void tst_BundleAdjustment::adjustCameras_badInputFailsSoftly()
{
    QFETCH(int, fault);
    QFETCH(QString, reason);

    const Rig truth = TavoCameraRig::turningRig(4, 0, 25, 1200);
    std::vector<CameraModel::PairMatches> pairs = TavoCameraRig::rigMatches(truth, {});
    // The start is the truth itself, so the one fault put in below is the sole cause for a
    // failure.
    std::vector<TavoStitchingCamera> start = truth.cameras;
    std::vector<QSize> sizes = truth.sizes;
    BundleOptions options;
    switch (fault) {
    case 0:
        // The four photos are numbered 0 to 3, which makes 4 the first number out of range.
        pairs[1].reference = 4;
        break;
    case 1:
        pairs[1].source = -1;
        break;
    case 2:
        pairs[1].reference = pairs[1].source;
        break;
    case 3:
        // The camera is chosen through a pair, so that it is one the matches use. A photo without
        // matches is left out of the fit, and its focal might then never matter.
        start[pairs[1].reference].focalPx = 0;
        break;
    case 4:
        start[pairs[1].reference].focalPx = std::nan("");
        break;
    case 5:
        for (CameraModel::PairMatches &pair : pairs) {
            pair.matches.clear();
        }
        break;
    case 6:
        start.pop_back();
        break;
    case 7:
        // Uses the sixth match, so the fault does not sit at the front of the list, where a check
        // of the first match alone would find it.
        pairs[1].matches[5].referenceX = std::numeric_limits<double>::infinity();
        break;
    case 8:
        // No entry of a rotation matrix can exceed 1 in size, since its rows have length 1.
        start[pairs[1].source].rotation[4] = 1.1;
        break;
    case 9:
        // This matrix is orthogonal, so a test of its rows' lengths and angles passes it. Its
        // determinant of -1 is what gives the reflection away.
        start[pairs[1].source].rotation = {{-1, 0, 0, 0, 1, 0, 0, 0, 1}};
        break;
    case 10:
        options.lossScalePx = 0;
        break;
    }
    const BundleResult result = CameraModel::adjustCameras(sizes, start, pairs, options);
    QCOMPARE(result.termination, BundleResult::Termination::Failure);
    QVERIFY2(result.reason.contains(reason, Qt::CaseInsensitive), qPrintable(result.reason));
    QCOMPARE(result.cameras.size(), start.size());
    for (size_t i = 0; i < start.size(); ++i) {
        // Failure must hand back the start unchanged. Comparing bytes also works for the row whose
        // focal is not a number, because NaN never equals itself.
        QVERIFY(std::memcmp(&result.cameras[i], &start[i], sizeof(TavoStitchingCamera)) == 0);
    }
}

void tst_BundleAdjustment::rayError_derivatives_data()
{
    QTest::addColumn<bool>("sharedFocal");
    QTest::addColumn<double>("k1");
    QTest::addColumn<double>("turn"); // the source's angle, radians
    QTest::addColumn<bool>("k1Held"); // no derivative by k1 asked for

    QTest::newRow("one focal, no lens") << true << 0.0 << 0.4 << false;
    QTest::newRow("one focal, barrel lens") << true << -0.08 << 0.4 << false;
    QTest::newRow("two focals, pincushion lens") << false << 0.05 << 0.4 << false;
    // A turn of 0 gives a zero vector, which has no axis. A formula that divides by the angle
    // breaks down there and needs its limit instead.
    QTest::newRow("source not turned") << false << -0.08 << 0.0 << false;
    // The source's vector is about 1.005 times as long as this number, so its angle is 2.91
    // radians or 167 degrees, still short of a half turn.
    QTest::newRow("turned far round") << true << -0.08 << 2.9 << false;
    // In the usual radial form r (1 + k1 r²), a k1 of -1.5 stops growing at r = 0.47, where the
    // image radius is 0.31. The source point lies about 525 px from its centre, 0.51 at a focal of
    // 1030, so no ray reaches it, yet the derivatives must still agree.
    QTest::newRow("seen beyond the lens's fold") << false << -1.5 << 0.4 << false;
    QTest::newRow("no lens, k1 held") << false << 0.0 << 0.4 << true;
    QTest::newRow("barrel lens, k1 held") << true << -0.08 << 0.4 << true;
}

// Each derivative against central differences of the residual alone.
void tst_BundleAdjustment::rayError_derivatives()
{
    QFETCH(bool, sharedFocal);
    QFETCH(double, k1);
    QFETCH(double, turn);
    QFETCH(bool, k1Held);

    // The last two numbers are the middle of a 1200 x 900 photo, and below that of a 1600 x 1200
    // one. Both points lie off centre in x and in y, so no term drops out by chance.
    const CameraModel::Observation source{1010.5, 122.25, 599.5, 449.5};
    const CameraModel::Observation reference{201.75, 803.5, 799.5, 599.5};
    // The turns are the first two blocks, read through the photos' table.
    std::vector<std::array<double, 3>> angleAxis(2);
    CameraModel::CameraTurns turns(angleAxis);
    const CameraModel::RayError error(source, reference, turns, 0, 1, sharedFocal);
    // The order is what RayError expects: source turn, reference turn, focal, a second focal
    // unless it is shared, and k1. That makes four blocks or five.
    std::vector<std::vector<double>> blocks = {{0.6 * turn, -0.8 * turn, 0.1 * turn}, {-0.05, 0.3, 0.02}, {1030}};
    if (!sharedFocal) {
        blocks.push_back({1415});
    }
    // k1 comes last in both layouts, which is why the held case below can simply take the last
    // pointer.
    blocks.push_back({k1});
    // Evaluates the residual alone at any set of blocks. The turns have to be copied into
    // angleAxis and prepared anew each time: without that, stepping a turn would leave the
    // residual as it was and its differences would come out as 0.
    const auto residualOf = [&](const std::vector<std::vector<double>> &at) {
        std::vector<const double *> parameters;
        for (const std::vector<double> &block : at) {
            parameters.push_back(block.data());
        }
        for (int photo = 0; photo < 2; ++photo) {
            std::copy(at[photo].begin(), at[photo].end(), angleAxis[photo].begin());
        }
        turns.PrepareForEvaluation(false, true);
        std::array<double, 3> residual{};
        error.Evaluate(parameters.data(), residual.data(), nullptr);
        return residual;
    };

    std::vector<const double *> parameters;
    std::vector<std::vector<double>> jacobians;
    std::vector<double *> jacobianPointers;
    for (const std::vector<double> &block : blocks) {
        parameters.push_back(block.data());
        jacobians.emplace_back(3 * block.size());
        // These pointers stay valid while jacobians grows: moving an inner vector keeps its buffer
        // where it is.
        jacobianPointers.push_back(jacobians.back().data());
    }
    if (k1Held) {
        // A null pointer asks for no derivative by that block, as a solver does for a parameter
        // held constant.
        jacobianPointers.back() = nullptr;
    }
    // This call must come before the Evaluate below, because it also fills the table of turns that
    // Evaluate reads. The loop further down moves that table, so the derivatives have to be taken
    // before it.
    const std::array<double, 3> alone = residualOf(blocks);
    std::array<double, 3> residual{};
    QVERIFY(error.Evaluate(parameters.data(), residual.data(), jacobianPointers.data()));
    for (int i = 0; i < 3; ++i) {
        // Asking for derivatives may take another path through the arithmetic, but it must not
        // change the residual itself.
        QVERIFY2(std::abs(residual[i] - alone[i]) < 1e-9, qPrintable(QString::number(i)));
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
        if (!jacobianPointers[b]) {
            continue;
        }
        for (size_t j = 0; j < blocks[b].size(); ++j) {
            // The step grows with the unknown: about 1e-3 for a focal of 1030, and 1e-6 for angles
            // and k1 below 1. A fixed 1e-6 on the focal would drown in rounding.
            const double step = 1e-6 * std::max(1.0, std::abs(blocks[b][j]));
            std::vector<std::vector<double>> ahead = blocks;
            std::vector<std::vector<double>> behind = blocks;
            ahead[b][j] += step;
            behind[b][j] -= step;
            const std::array<double, 3> up = residualOf(ahead);
            const std::array<double, 3> down = residualOf(behind);
            for (int i = 0; i < 3; ++i) {
                const double expected = (up[i] - down[i]) / (2 * step);
                // Each block's derivatives are stored by rows, one row per residual and one column
                // per unknown. For a turn, residual 1 and unknown 2 are at 3 * 1 + 2 = 5; for a
                // focal the index is just i.
                const double actual = jacobians[b][blocks[b].size() * i + j];
                // The bound is absolute for slopes up to 1 and relative above, so that derivatives
                // near 0 are not held to an impossible accuracy.
                QVERIFY2(std::abs(actual - expected) < 1e-5 * std::max(1.0, std::abs(expected)),
                         qPrintable(QStringLiteral("block %1, unknown %2, residual %3: %4, differences %5")
                                        .arg(b)
                                        .arg(j)
                                        .arg(i)
                                        .arg(actual, 0, 'g', 12)
                                        .arg(expected, 0, 'g', 12)));
            }
        }
    }
}

// Runs without an application object, as these tests are plain calculations and need no event
// loop.
QTEST_APPLESS_MAIN(tst_BundleAdjustment)
#include "tst_bundleadjustment.moc"
