// How the library's parallel loops over image rows share the work: chunks of
// rows handed out one at a time by the work team, so that a thread that other
// work on the machine holds up delays only the chunk it holds, not a fixed
// share of the image.
#ifndef TAVOSTITCHINGROWCHUNKS_H
#define TAVOSTITCHINGROWCHUNKS_H

#include "workteam.h"

#include <algorithm>
#include <cstdint>

namespace TavoStitchingRowChunks {

// A chunk holds up to this many pixels: at a nanosecond or more per pixel in
// every loop that uses it, 60 microseconds or more of work against well
// under a microsecond to hand a chunk out.
constexpr std::int64_t chunkPixels = std::int64_t(1) << 16;

// Images smaller than this are done on the calling thread: waking the team
// costs more than the work.
constexpr std::int64_t serialPixels = std::int64_t(1) << 15;

// Rows per chunk for an image of width x height: about chunkPixels, but
// small images are still cut into four chunks per thread so that every
// thread gets some.
inline int rowsPerChunk(std::int64_t width, std::int64_t height)
{
    const std::int64_t byPixels = chunkPixels / std::max<std::int64_t>(width, 1);
    const std::int64_t byThreads = height / (4 * std::int64_t(workteam::size()));
    return int(std::clamp<std::int64_t>(std::min(byPixels, byThreads), 1, std::max<std::int64_t>(height, 1)));
}

// Runs rows(begin, end, worker) over the rows [first, first + count) of an
// image width pixels wide, in chunks of rowsPerChunk, on the work team unless
// the image is smaller than serialPixels. Each chunk runs a copy of rows: the
// captures that a lambda holds by value then stay in registers, since the
// stores of its loop cannot reach a copy that nothing else sees.
template <typename Rows>
void forEachRowChunk(std::int64_t first, std::int64_t count, std::int64_t width, const Rows &rows)
{
    if (count <= 0) {
        return;
    }
    const int chunkRows = rowsPerChunk(width, count);
    const int workers = width * count > serialPixels ? workteam::size() : 1;
    workteam::run((count + chunkRows - 1) / chunkRows, workers, [&](std::int64_t chunk, int worker) {
        Rows chunkPart = rows;
        const std::int64_t begin = first + chunk * chunkRows;
        chunkPart(begin, std::min(first + count, begin + chunkRows), worker);
    });
}

} // namespace TavoStitchingRowChunks

#endif
