// The rows of a PNG: an image's pixels packed as PNG samples, row by row,
// and the adaptive filtering that libpng applies to them.
#ifndef TAVOSTITCHINGPNGROWS_H
#define TAVOSTITCHINGPNGROWS_H

#include <QImage>

#include <cstddef>

namespace TavoStitchingPngRows {

enum class RowPacking { Argb32ToRgba, Rgb32ToRgb, Copy, BigEndian16, BigEndian16DropX };

// The image in a format whose rows map directly to PNG rows.
struct Layout {
    QImage pixels;
    RowPacking packing = RowPacking::Copy;
    unsigned char colourType = 0; // 0 grey, 2 RGB, 6 RGBA
    unsigned char bitDepth = 8;
    int bytesPerPixel = 1;
    size_t rowBytes = 0; // without the filter type byte
};

// Fills layout for image, converted first where Qt's writer converts it;
// false when the conversion runs out of memory.
bool layoutFor(const QImage &image, Layout *layout);

// Packs row y of layout.pixels as PNG samples, layout.rowBytes of them,
// into out.
void packRow(const Layout &layout, int y, unsigned char *out);

// Filters one row (count bytes) by each of the five PNG filters into
// candidates (five rows of count + 1 bytes, the type byte first) and returns
// the one with the smallest signed magnitude sum, the earlier on a tie: the
// heuristic that libpng applies, so that sizes stay like Qt's writer's.
// prior is the unfiltered row above, zeros for the first.
const unsigned char *filteredRow(const unsigned char *row, const unsigned char *prior, size_t count, int bpp,
                                 unsigned char *candidates);

} // namespace TavoStitchingPngRows

#endif
