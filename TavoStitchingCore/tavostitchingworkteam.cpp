/*
 * Passes each index to the library's team, dropping the worker number.
 */
#include "tavostitchingworkteam.h"

#include "workteam.h"

void TavoStitchingWorkTeam::run(int count, const std::function<void(int index)> &part)
{
    workteam::run(count, workteam::size(), [&](std::int64_t index, int) { part(int(index)); });
}
