#include "workteam.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Idle workers and a caller waiting for the last chunks spin this long
// before they sleep or yield: long enough to catch the next launch of a
// blend without a wake-up, short enough to leave a busy machine's cores to
// its other work.
constexpr std::chrono::microseconds spinTime(200);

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
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
};

// Set on the team's threads, and on a caller while its call runs.
thread_local bool insideCall = false;

void runChunks(Job &job, int worker)
{
    for (;;) {
        const std::int64_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= job.chunks) {
            return;
        }
        (*job.part)(chunk, worker);
        job.done.fetch_add(1, std::memory_order_release);
    }
}

class Team
{
public:
    void run(std::int64_t chunks, int workers, const std::function<void(std::int64_t, int)> &part)
    {
        const std::lock_guard<std::mutex> call(m_callMutex);
        workers = startWorkers(workers);
        // A worker that wakes late may still hold the job; it finds no chunk
        // left, and the job lives until it lets go.
        const auto job = std::make_shared<Job>();
        job->part = &part;
        job->chunks = chunks;
        job->workers = workers;
        bool anyAsleep = false;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_job = job;
            m_generation.fetch_add(1, std::memory_order_release);
            anyAsleep = m_sleepers > 0;
        }
        if (anyAsleep) {
            m_wake.notify_all();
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
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_job.reset();
    }

private:
    // Starts workers up to the count asked for; returns how many the call
    // has, itself included.
    int startWorkers(int workers)
    {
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

    void work(int worker)
    {
        insideCall = true;
        std::uint64_t seen = 0;
        for (;;) {
            spinUntil([&] { return m_generation.load(std::memory_order_acquire) != seen; });
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_generation.load(std::memory_order_relaxed) == seen) {
                    ++m_sleepers;
                    m_wake.wait(lock, [&] { return m_generation.load(std::memory_order_relaxed) != seen; });
                    --m_sleepers;
                }
                seen = m_generation.load(std::memory_order_relaxed);
                job = m_job;
            }
            if (job && worker < job->workers) {
                runChunks(*job, worker);
            }
        }
    }

    std::mutex m_callMutex; // one call at a time
    int m_started = 0;      // under m_callMutex
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<Job> m_job; // under m_mutex
    std::atomic<std::uint64_t> m_generation{0};
    int m_sleepers = 0; // under m_mutex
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
