/*
 * Checks that the stitching calls, the singletons and the work team give correct results when many
 * threads enter them at once. Two of the tests line their threads up on RoundBarrier, one before
 * every round of calls and one before a single first call, while the work team test starts its
 * callers without it. Worker threads record outcomes in slots of their own or in a locked list,
 * and the main thread joins them before it reads those and runs the QtTest checks. A failed check
 * returns from the enclosing function, so inside a worker it would end only that lambda.
 */
#include "tavotestutil.h"

#include <tavostitchgpuinfo.h>
#include <tavostitchingactionmanager.h>
#include <tavostitchingblend.h>
#include <tavostitchingblender.h>
#include <tavostitchingcontextmanager.h>
#include <tavostitchingglobalsettings.h>
#include <tavostitchingworkteam.h>

#include <QAction>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <omp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using TavoTest::rotation;
using TavoTest::sameBytes;

// Also the number of jobs in the mixed test, which gives each thread of a round a job of its own.
constexpr int threadCount = 8;
constexpr int rounds = 50;

enum class Operation { Warp, MultiBandBlend, GradientBlend };

// Input of one call. A warp reads only src and transform, so its ref stays a null image and its
// centerWeight 0.
struct Job {
    const char *name;
    Operation operation;
    QImage src;
    QImage ref;
    QTransform transform;
    float centerWeight;
};

// Only a warp fills in topLeft. For the blends it keeps the default (0, 0), so comparing it is
// harmless there.
struct Result {
    QImage image;
    QPoint topLeft;
};

// Runs one job from start to finish on the calling thread. The job is only read, so several
// threads may share the same list of jobs.
Result runJob(const Job &job)
{
    Result result;
    switch (job.operation) {
    case Operation::Warp: {
        const DeviceImage warped = TavoStitchingBlender::transformImage(job.src, job.transform, nullptr, result.topLeft);
        result.image = TavoStitchingBlender::deviceImageToQImage(warped);
        // The warp leaves its image on the device, so it is released here once copied to a QImage.
        // Without this, the count of live allocations checked in cleanup() would not return to 0.
        freeDeviceImage(warped);
        break;
    }
    case Operation::MultiBandBlend:
        result.image = TavoStitchingBlender::multiBandBlend(job.src, job.ref, job.transform, nullptr, job.centerWeight);
        break;
    case Operation::GradientBlend:
        result.image = TavoStitchingBlender::gradientBlend(job.src, job.ref, job.transform, nullptr, job.centerWeight);
        break;
    }
    return result;
}

// Lets every thread start a round only when all have finished the last, so
// that the eight calls of a round overlap.
class RoundBarrier
{
public:
    explicit RoundBarrier(int parties)
        : m_parties(parties)
    {
    }

    // Blocks until m_parties threads have called it, then lets them all go and is ready for the
    // next round. With 8 parties, seven callers wait while m_generation is 0; the eighth resets
    // m_arrived to 0, raises m_generation to 1 and wakes them.
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Remembered under the lock before arriving. A quick thread that comes back for the next
        // round reads the new number and waits for the one after, so it can't be mistaken for a
        // late arrival of the last round.
        const int generation = m_generation;
        if (++m_arrived == m_parties) {
            m_arrived = 0;
            ++m_generation;
            m_released.notify_all();
            return;
        }
        // Waiting on the generation rather than on m_arrived matters: m_arrived is already 0
        // again, or counting the next round, when a waiter wakes. The condition also covers
        // spurious wakeups.
        m_released.wait(lock, [&] { return m_generation != generation; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    const int m_parties;
    int m_arrived = 0;
    int m_generation = 0;
};

enum class Singleton { GpuInfo, ActionManager, ContextManager, GlobalSettings };

} // namespace

class tst_Concurrency : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void mixedCalls_matchTheSameCallsAlone();
    void getInstance_firstCallsAtOnce_data();
    void getInstance_firstCallsAtOnce();
    void workTeam_runsEveryIndexOnce_data();
    void workTeam_runsEveryIndexOnce();
};

void tst_Concurrency::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
}

void tst_Concurrency::cleanup()
{
    // QtTest calls this after each test function and each data row, so a leaked device image is
    // reported against the row that caused it.
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_Concurrency::mixedCalls_matchTheSameCallsAlone()
{
    // Eight different calls on small photographs cut from one picture, so
    // that every pair overlaps as a real pair would.
    const QImage picture = TavoTest::randomImage(260, 180, 51, true);
    // The cuts lie inside the 260 by 180 picture. b starts at (70, 10) and a at (0, 0), so a
    // translation by (70, 10) puts b where it belongs on a, with 50 by 80 pixels in common.
    const QImage a = picture.copy(0, 0, 120, 90);
    const QImage b = picture.copy(70, 10, 120, 90);
    const QImage c = picture.copy(130, 80, 120, 90);
    const QImage translucent = TavoTest::randomImage(120, 90, 52);
    const QTransform perspective(0.97, 0.03, 0.0004, -0.02, 1.01, 0.0002, 60.5, 8.25, 1);
    const std::vector<Job> jobs = {
        {"multi-band, translation", Operation::MultiBandBlend, b, a, QTransform::fromTranslate(70, 10), 0},
        {"multi-band, rotation, source left", Operation::MultiBandBlend, a, b, rotation(-3, -68, -8), 0},
        {"multi-band, perspective, other format", Operation::MultiBandBlend, c.convertToFormat(QImage::Format_RGB888),
         b, perspective, 0},
        {"gradient, translation", Operation::GradientBlend, b, a, QTransform::fromTranslate(70, 10), 0.5f},
        {"gradient, rotation", Operation::GradientBlend, c, b, rotation(2, 60, 72), 0.3f},
        {"gradient, translucent perspective", Operation::GradientBlend, translucent, a, perspective, 0.8f},
        {"warp, rotation", Operation::Warp, translucent, QImage(), rotation(33, -4.5, 17), 0},
        {"warp, mirrored perspective", Operation::Warp, a, QImage(),
         QTransform(-1.1, 0.05, 0.001, 0.1, 0.9, -0.0005, 130, 2, 1), 0},
    };
    // The index below is taken modulo threadCount, so a shorter list would be read past its end
    // and the tail of a longer one would never run.
    QCOMPARE(int(jobs.size()), threadCount);

    // The expected results, computed one after another before a thread is started. Null images are
    // rejected here, as a call that failed both alone and in the crowd could otherwise pass as a
    // match.
    std::vector<Result> alone;
    for (const Job &job : jobs) {
        alone.push_back(runJob(job));
        QVERIFY2(!alone.back().image.isNull(), job.name);
    }

    RoundBarrier barrier(threadCount);
    std::mutex failuresMutex;
    QStringList failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is captured by value because the loop variable changes while the threads run; the rest
        // is shared by reference and outlives them thanks to the joins.
        threads.emplace_back([&, t] {
            // Eight callers at once: each keeps a small team for the
            // parallel loops, so that the machine is not oversubscribed.
            omp_set_num_threads(2);
            for (int round = 0; round < rounds; ++round) {
                barrier.arriveAndWait();
                // Every round runs all eight calls, each thread a different one.
                const int index = (t + round) % threadCount;
                // The job moves on by one each round: thread 3 has job 3 in round 0 and job (3 +
                // 6) % 8 = 1 in round 6. Each thread therefore switches between kinds of call and
                // input formats.
                const Result result = runJob(jobs[std::size_t(index)]);
                if (!sameBytes(result.image, alone[std::size_t(index)].image)
                    || result.topLeft != alone[std::size_t(index)].topLeft) {
                    // Appending to the shared list needs the lock; jobs and alone are only read
                    // and need none.
                    std::lock_guard<std::mutex> lock(failuresMutex);
                    failures.append(QStringLiteral("round %1, thread %2: %3").arg(round).arg(t).arg(jobs[std::size_t(index)].name));
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

void tst_Concurrency::getInstance_firstCallsAtOnce_data()
{
    QTest::addColumn<int>("singleton");
    QTest::newRow("gpu info") << int(Singleton::GpuInfo);
    QTest::newRow("action manager") << int(Singleton::ActionManager);
    QTest::newRow("context manager") << int(Singleton::ContextManager);
    QTest::newRow("global settings") << int(Singleton::GlobalSettings);
}

// A singleton is created once per process: CTest runs each row in a process
// of its own, and the first calls of the row come from all threads at once.
void tst_Concurrency::getInstance_firstCallsAtOnce()
{
    QFETCH(int, singleton);
    constexpr int actionCount = 2000;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString actionFile = dir.filePath("actions.xml");
    {
        // The inner scope closes the file, which flushes it to disk before the registry reads it.
        QFile file(actionFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Enough actions that the load takes a while, during which the
        // other callers arrive.
        QByteArray content = "<Actions>";
        for (int i = 0; i < actionCount; ++i) {
            content += "<Action name=\"Action " + QByteArray::number(i) + "\" guid=\"{" + QByteArray::number(i) +
                       "}\"/>";
        }
        content += "</Actions>";
        QCOMPARE(file.write(content), content.size());
    }

    // Besides the instance, whether what the caller got was ready: the
    // action registry must come back loaded, not while another thread
    // still fills it.
    std::function<const void *(bool &ready)> getInstance;
    // The data column holds the enum as an int. Each case wraps its getInstance() in one common
    // signature, so that the threads below need not know which singleton they race for.
    switch (Singleton(singleton)) {
    case Singleton::GpuInfo:
        getInstance = [](bool &ready) {
            TavoStitchGpuInfo *info = TavoStitchGpuInfo::getInstance();
            ready = info && info->isCudaCapable();
            return static_cast<const void *>(info);
        };
        break;
    case Singleton::ActionManager:
        getInstance = [actionFile](bool &ready) {
            TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(actionFile);
            // Asks for the last action written, guid {1999}. A registry still being filled in file
            // order would not have it yet.
            ready = registry && registry->getAction(QStringLiteral("{%1}").arg(actionCount - 1));
            return static_cast<const void *>(registry);
        };
        break;
    case Singleton::ContextManager:
        getInstance = [](bool &ready) {
            TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
            ready = manager != nullptr;
            return static_cast<const void *>(manager);
        };
        break;
    case Singleton::GlobalSettings:
        getInstance = [](bool &ready) {
            TavoStitchingGlobalSettings *settings = TavoStitchingGlobalSettings::getInstance(nullptr);
            ready = settings && settings->getIteration() == 10000;
            return static_cast<const void *>(settings);
        };
        break;
    }

    constexpr int callers = 64;
    RoundBarrier start(callers);
    std::vector<const void *> instances(callers, nullptr);
    // char rather than bool, because std::vector<bool> packs neighbours into shared bytes and
    // threads writing different elements would race.
    std::vector<char> ready(callers, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            bool isReady = false;
            instances[std::size_t(t)] = getInstance(isReady);
            ready[std::size_t(t)] = isReady;
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }

    // One more call after the joins gives the instance that the 64 recorded pointers must equal. A
    // second object made during the race shows up as a different pointer.
    bool lastReady = false;
    const void *last = getInstance(lastReady);
    QVERIFY(last);
    QVERIFY(lastReady);
    for (int t = 0; t < callers; ++t) {
        QVERIFY2(instances[std::size_t(t)] == last, qPrintable(QStringLiteral("thread %1").arg(t)));
        QVERIFY2(ready[std::size_t(t)], qPrintable(QStringLiteral("thread %1").arg(t)));
    }
    if (Singleton(singleton) == Singleton::ActionManager) {
        // Loaded once, not once per caller.
        const auto *registry = static_cast<const TavoStitchingActionManager *>(last);
        // A file loaded twice into the same registry would leave more than 2000 child actions,
        // which the pointer comparison can't reveal.
        QCOMPARE(registry->findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly).size(), actionCount);
    }
}

// The action registry needs a GUI application for its actions.
void tst_Concurrency::workTeam_runsEveryIndexOnce_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("callers");
    // With a count of 0 there are no counters to check, so the row passes once run() has returned.
    QTest::newRow("nothing to run") << 0 << 1;
    QTest::newRow("one index") << 1 << 1;
    QTest::newRow("many indices") << 5000 << 1;
    QTest::newRow("many indices, callers at once") << 5000 << threadCount;
}

void tst_Concurrency::workTeam_runsEveryIndexOnce()
{
    QFETCH(int, count);
    QFETCH(int, callers);
    // Each caller counts its own indices: when its call returns, every one
    // has run exactly once, whatever the other callers' calls share.
    std::vector<std::vector<std::atomic<int>>> runs;
    // Builds each inner vector in place with count counters at zero. Atomics can't be copied, but
    // growing the outer vector only moves the inner buffers.
    for (int c = 0; c < callers; ++c) {
        runs.emplace_back(std::size_t(count));
    }
    std::vector<char> complete(std::size_t(callers), 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            std::vector<std::atomic<int>> &own = runs[std::size_t(c)];
            // The increments are atomic since the team may run indices on several threads. The
            // lambda refers to this thread's locals, so run() must not return while calls are
            // pending.
            TavoStitchingWorkTeam::run(count, [&](int index) { own[std::size_t(index)].fetch_add(1); });
            bool once = true;
            for (const std::atomic<int> &times : own) {
                // A skipped index leaves 0 and a repeated one 2 or more; either turns once false
                // for good.
                once = once && times.load() == 1;
            }
            complete[std::size_t(c)] = once;
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int c = 0; c < callers; ++c) {
        QVERIFY2(complete[std::size_t(c)], qPrintable(QStringLiteral("caller %1").arg(c)));
    }
}

QTEST_MAIN(tst_Concurrency)
#include "tst_concurrency.moc"
