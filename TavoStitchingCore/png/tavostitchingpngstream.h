// The PNG stream around the rows: the filtered rows deflated in strips on
// every core, joined into one standard zlib stream and cut into IDAT
// chunks, and the file's chunks in the order Qt's writer puts them.
#ifndef TAVOSTITCHINGPNGSTREAM_H
#define TAVOSTITCHINGPNGSTREAM_H

#include "png/tavostitchingpngrows.h"

#include <memory>

class QIODevice;

namespace TavoStitchingPngStream {

// The filtered rows of an image as one zlib stream in IDAT chunks. The
// bytes depend on the layout and the level only, never on the thread count.
class DeflatedRows
{
public:
    DeflatedRows();
    DeflatedRows(const DeflatedRows &) = delete;
    DeflatedRows &operator=(const DeflatedRows &) = delete;
    ~DeflatedRows();

    // Filters and deflates every row of layout at zlib level (0 to 9), in
    // strips side by side; false when memory runs out.
    bool deflate(const TavoStitchingPngRows::Layout &layout, int level);
    // Writes the IDAT chunks of a successful deflate; false when a write
    // fails.
    bool writeIdatChunks(QIODevice *device) const;

    // One strip's deflated bytes and the CRCs of its chunks; known to the
    // source only.
    struct Strip;

private:
    std::unique_ptr<Strip[]> m_strips;
    int m_stripCount = 0;
};

// Writes the whole file to device: signature, header, the ancillary chunks
// of image (colour space, offset, resolution), the rows and the end chunk.
// False when a write fails or memory runs out for the colour profile.
bool writePng(QIODevice *device, const QImage &image, const TavoStitchingPngRows::Layout &layout,
              const DeflatedRows &rows);

} // namespace TavoStitchingPngStream

#endif
