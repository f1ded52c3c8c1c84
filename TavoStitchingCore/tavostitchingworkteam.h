#ifndef TAVOSTITCHINGWORKTEAM_H
#define TAVOSTITCHINGWORKTEAM_H

#include "tavostitchingcore_export.h"

#include <functional>

// The team of threads that the library's own loops run on, for a program's
// loops beside them: the program then keeps one team instead of two, and a
// loop ends with its last part, not at a barrier where every thread must
// arrive (an OpenMP region waits a time slice for a thread that other work
// holds off its core, and its idle threads spin on cores the library's
// threads want).
class TAVOSTITCHINGCORE_EXPORT TavoStitchingWorkTeam
{
public:
    // Runs part(index) once for every index in [0, count), side by side on
    // the calling thread and the team's (as many as the calling thread's
    // OpenMP thread count), and returns when all have run.
    static void run(int count, const std::function<void(int index)> &part);
};

#endif
