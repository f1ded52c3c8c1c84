// The memory of a panorama's planning. Detection and registration make and
// drop large OpenCV matrices by the hundred, many of them on OpenCV's worker
// threads; from malloc, they would stay on its heaps after the planning
// (every thread keeps its own heap, and malloc trims a heap only above a
// threshold that it raises with the sizes it sees freed), and the panorama
// assembled after it would stand on top of them.
#ifndef MAPPEDMATRICES_H
#define MAPPEDMATRICES_H

// While an object of this class lives, OpenCV's matrices of 1 MiB and more
// are mapped from the kernel, and a freed one is kept for the next matrix of
// its size, as a pyramid level or a grey copy of the next photo of the same
// camera. When the last such object ends, the kept matrices go back to the
// system and OpenCV's own allocator is the default again; a matrix still
// alive then is unmapped when it is freed. OpenCV's default allocator is
// global, like its thread count: other threads' matrices made meanwhile are
// mapped too.
class MappedMatrices {
public:
    MappedMatrices();
    ~MappedMatrices();
    MappedMatrices(const MappedMatrices &) = delete;
    MappedMatrices &operator=(const MappedMatrices &) = delete;

    // The kept matrices go back to the system now, while the scopes go on:
    // for work past the last matrices of the sizes kept, which then need
    // not wait for their unmapping at the end (several milliseconds for a
    // hundred megabytes). Matrices freed later are kept again.
    static void releaseKept();
};

#endif
