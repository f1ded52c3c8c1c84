#include "workteam.h"

#include <omp.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Idle workers and a caller waiting for the last chunks spin this long
// before they sleep or yield: long enough to carry most of a blend's launches
// without a wake-up (a core woken from sleep takes tens of microseconds to
// start), short enough to leave a busy machine's cores to its other work.
// Measured on 15 cores: 200 us made a multi-band call a third slower than
// spinning 2 ms, and 1 ms let half the cores' load double its time.
constexpr std::chrono::microseconds spinTime(500);

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until ready() or spinTime has passed, reading the clock only every
// so often; returns ready().
template <typename Ready>
bool spinUntil(Ready ready)
{
    const auto end = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) {
                return true;
            }
            relax();
        }
        if (std::chrono::steady_clock::now() >= end) {
            return ready();
        }
    }
}

struct Job {
    const std::function<void(std::int64_t, int)> *part;
    std::int64_t chunks;
    int workers;
    // Apart, so that taking a chunk does not contend with the caller
    // watching for the last one.
    alignas(64) std::atomic<std::int64_t> next{0};
    alignas(64) std::atomic<std::int64_t> done{0};
};

// Set on the team's threads, and on a caller while its call runs.
thread_local bool insideCall = false;

// Runs chunks of job until none is left, and then counts them done at once.
void runChunks(Job &job, int worker)
{
    std::int64_t ran = 0;
    for (;;) {
        const std::int64_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= job.chunks) {
            break;
        }
        (*job.part)(chunk, worker);
        ++ran;
    }
    if (ran > 0) {
        job.done.fetch_add(ran, std::memory_order_release);
    }
}

// Sleeping and waking on a 32-bit counter: on Linux a futex, so that one
// call wakes every sleeper at once and each goes on by itself, without a
// mutex that the woken workers would queue for one by one.
#if defined(__linux__)
void sleepWhile(std::atomic<std::uint32_t> &word, std::uint32_t value)
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex is a plain 32-bit word");
    while (word.load(std::memory_order_seq_cst) == value) {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
    }
}

void wakeAll(std::atomic<std::uint32_t> &word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
#else
std::mutex sleepMutex;
std::condition_variable sleepCondition;

void sleepWhile(std::atomic<std::uint32_t> &word, std::uint32_t value)
{
    std::unique_lock<std::mutex> lock(sleepMutex);
    sleepCondition.wait(lock, [&] { return word.load(std::memory_order_seq_cst) != value; });
}

void wakeAll(std::atomic<std::uint32_t> &)
{
    // Taken, so that a sleeper between its test and its wait cannot miss it.
    { const std::lock_guard<std::mutex> lock(sleepMutex); }
    sleepCondition.notify_all();
}
#endif

// Guards the current job's handle, held for a copy of it only.
class JobLock
{
public:
    void lock()
    {
        while (m_held.test_and_set(std::memory_order_acquire)) {
            relax();
        }
    }
    void unlock() { m_held.clear(std::memory_order_release); }

private:
    std::atomic_flag m_held = ATOMIC_FLAG_INIT;
};

// The calls that run at once, each its own job; a call beyond them waits
// for one to end. The seam finder cuts the pairs of photos that share no
// pixels side by side, each from a thread of its own: their short parallel
// steps then share the workers instead of queueing for them.
constexpr int jobSlots = 8;

class Team
{
public:
    void run(std::int64_t chunks, int workers, const std::function<void(std::int64_t, int)> &part)
    {
        const int slot = takeSlot();
        workers = startWorkers(workers);
        // A worker that wakes late may still hold the job; it finds no chunk
        // left, and the job lives until it lets go.
        const auto job = std::make_shared<Job>();
        job->part = &part;
        job->chunks = chunks;
        job->workers = workers;
        {
            const std::lock_guard<JobLock> lock(m_jobLock);
            m_jobs[slot] = job;
        }
        // A worker counts itself asleep before it tests the generation, and
        // the call bumps the generation before it counts the sleepers: one of
        // the two always sees the other.
        m_generation.fetch_add(1, std::memory_order_seq_cst);
        if (m_sleepers.load(std::memory_order_seq_cst) > 0) {
            wakeAll(m_generation);
        }
        insideCall = true;
        runChunks(*job, 0);
        insideCall = false;
        const auto allDone = [&] { return job->done.load(std::memory_order_acquire) >= chunks; };
        if (!spinUntil(allDone)) {
            while (!allDone()) {
                std::this_thread::yield();
            }
        }
        {
            const std::lock_guard<JobLock> lock(m_jobLock);
            m_jobs[slot].reset();
        }
        releaseSlot(slot);
    }

private:
    // A free job slot, once there is one.
    int takeSlot()
    {
        std::unique_lock<std::mutex> lock(m_slotMutex);
        int slot = 0;
        m_slotFreed.wait(lock, [&] {
            slot = int(std::find(std::begin(m_slotTaken), std::end(m_slotTaken), false) - std::begin(m_slotTaken));
            return slot < jobSlots;
        });
        m_slotTaken[slot] = true;
        return slot;
    }

    void releaseSlot(int slot)
    {
        {
            const std::lock_guard<std::mutex> lock(m_slotMutex);
            m_slotTaken[slot] = false;
        }
        m_slotFreed.notify_one();
    }

    // Starts workers up to the count asked for; returns how many the call
    // has, itself included.
    int startWorkers(int workers)
    {
        const std::lock_guard<std::mutex> lock(m_startMutex);
        while (m_started + 1 < workers) {
            try {
                std::thread(&Team::work, this, m_started + 1).detach();
            } catch (const std::system_error &) {
                break;
            }
            ++m_started;
        }
        return std::min(workers, m_started + 1);
    }

    // A job that has chunks left for worker, or null.
    std::shared_ptr<Job> openJob(int worker)
    {
        const std::lock_guard<JobLock> lock(m_jobLock);
        for (const std::shared_ptr<Job> &job : m_jobs) {
            if (job && worker < job->workers && job->next.load(std::memory_order_relaxed) < job->chunks) {
                return job;
            }
        }
        return nullptr;
    }

    void work(int worker)
    {
        insideCall = true;
        // Beyond one worker a core (1024 threads on 15 cores), a spinning
        // worker takes a core from one with work: those sleep at once. On a
        // busy 15-core machine the multi-band blend of the sample pair on
        // 1024 threads went from about 450 to 230 ms (33 ms on 15 threads).
        const bool spins = worker < omp_get_num_procs();
        std::uint32_t seen = 0;
        for (;;) {
            const auto newJob = [&] { return m_generation.load(std::memory_order_acquire) != seen; };
            if (!(spins && spinUntil(newJob))) {
                m_sleepers.fetch_add(1, std::memory_order_seq_cst);
                sleepWhile(m_generation, seen);
                m_sleepers.fetch_sub(1, std::memory_order_relaxed);
            }
            seen = m_generation.load(std::memory_order_acquire);
            // Every job posted before the generation was read is seen here.
            while (const std::shared_ptr<Job> job = openJob(worker)) {
                runChunks(*job, worker);
            }
        }
    }

    std::mutex m_slotMutex;
    std::condition_variable m_slotFreed;
    bool m_slotTaken[jobSlots] = {}; // under m_slotMutex
    std::mutex m_startMutex;
    int m_started = 0; // under m_startMutex
    JobLock m_jobLock;
    std::shared_ptr<Job> m_jobs[jobSlots]; // under m_jobLock
    alignas(64) std::atomic<std::uint32_t> m_generation{0};
    alignas(64) std::atomic<int> m_sleepers{0};
};

} // namespace

int workteam::size()
{
    return std::max(1, omp_get_max_threads());
}

void workteam::run(std::int64_t chunks, int workers, const std::function<void(std::int64_t, int)> &part)
{
    if (chunks <= 0) {
        return;
    }
    if (workers <= 1 || chunks == 1 || insideCall) {
        for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
            part(chunk, 0);
        }
        return;
    }
    // Never destroyed: its detached workers use it until the process ends.
    static Team &team = *new Team;
    team.run(chunks, workers, part);
}

bool workteam::sideBySide(int count, const std::function<bool(int)> &task)
{
    std::vector<std::uint8_t> done(static_cast<std::size_t>(std::max(count, 0)), 0);
    const auto runTask = [&](int k) {
        try {
            done[std::size_t(k)] = task(k) ? 1 : 0;
        } catch (const std::bad_alloc &) {
            done[std::size_t(k)] = 0;
        }
    };
    const int threads = size();
    // The tasks' callers beside the team's threads: at most half as many
    // again as the thread count asks for.
    const int atOnce = std::max(1, threads / 2);
    std::vector<std::thread> helpers;
    helpers.reserve(std::size_t(atOnce));
    for (int first = 0; first < count; first += atOnce) {
        const int end = std::min(count, first + atOnce);
        int k = first + 1;
        for (; k < end; ++k) {
            try {
                helpers.emplace_back([&, k] {
                    omp_set_num_threads(threads);
                    runTask(k);
                });
            } catch (const std::system_error &) {
                break;
            }
        }
        runTask(first);
        // Tasks no thread could be started for run here too.
        for (; k < end; ++k) {
            runTask(k);
        }
        for (std::thread &helper : helpers) {
            helper.join();
        }
        helpers.clear();
    }
    return std::find(done.begin(), done.end(), 0) == done.end();
}
