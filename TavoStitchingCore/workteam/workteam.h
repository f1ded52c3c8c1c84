// The team of threads that the library's host loops run on. An OpenMP
// parallel region ends only when every thread of its team has reached the
// barrier, so a thread that other work on the machine keeps off its core
// holds the whole region up for a time slice, once per kernel launch; and
// OpenMP's waiting threads spin for a long while, taking cores from that
// other work. A call here ends when its last chunk is done, whoever ran it:
// a worker that had not started by then is not waited for. Idle workers spin
// only briefly before they sleep.
#ifndef TAVOSTITCHING_WORKTEAM_WORKTEAM_H
#define TAVOSTITCHING_WORKTEAM_WORKTEAM_H

#include <cstdint>
#include <functional>

namespace workteam {

// The threads a call may use, the calling thread included: the OpenMP thread
// count of the calling thread (OMP_NUM_THREADS, omp_set_num_threads), so that
// the usual controls set it.
int size();

// Runs part(chunk, worker) once for every chunk in [0, chunks) on up to
// workers threads, the caller being worker 0, and returns when all have run.
// Within a call a worker number is held by one thread at a time, so it can
// index the call's scratch memory of workers entries. Calls from several
// threads run side by side, their chunks shared among the workers (up to
// eight calls; more wait for one to end); a call from inside a part runs on
// its own thread.
void run(std::int64_t chunks, int workers, const std::function<void(std::int64_t chunk, int worker)> &part);

// Runs task(0) ... task(count - 1) side by side, up to half the thread count
// at once (one at a time on one or two threads): of each group the first on
// the calling thread and each other on a thread of its own with the caller's
// thread count, so that their calls here share the team; on the caller where
// no thread can be started. True when every task returned true; a task that
// runs out of memory (std::bad_alloc) returns false.
bool sideBySide(int count, const std::function<bool(int task)> &task);

} // namespace workteam

#endif
