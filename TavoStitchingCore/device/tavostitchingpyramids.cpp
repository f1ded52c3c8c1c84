#include "device/tavostitchingpyramids.h"

#include "rowchunks.h"

#include <cstring>

namespace TavoStitchingPyramids {

bool buildPyramid(DeviceImage16 image, OwnedImage16 *levels, int count)
{
    return forEachLevel(image, count, [levels](int i, OwnedImage16 &&level) { levels[i] = std::move(level); });
}

bool collapsePyramid(DeviceImage16 out, const DeviceImage16 *levels, int count, bool overwriteLevels)
{
    // current is the residual, then the last partial sum, which partial owns
    // unless it is a level.
    OwnedImage16 partial;
    DeviceImage16 current = levels[count];
    for (int i = count - 1; i >= 0; --i) {
        // The finest level is summed straight into out.
        OwnedImage16 sum = i == 0 || overwriteLevels ? OwnedImage16() : OwnedImage16(levels[i].width, levels[i].height);
        const DeviceImage16 target = i == 0 ? out : overwriteLevels ? levels[i] : sum.get();
        if (!holdsImage(target)) {
            return false;
        }
        addExpandedCuda(target, levels[i], current);
        partial = std::move(sum);
        current = target;
    }
    return true;
}

OwnedImage uploadRows(const QImage &image, int first, int end)
{
    const bool packed = image.bytesPerLine() == qsizetype(image.width()) * 4;
    QImage staged;
    if (!packed) {
        // Packed over the team: a band of a wide canvas's rows is megabytes.
        staged = QImage(image.width(), end - first, image.format());
        if (staged.isNull()) {
            return OwnedImage();
        }
        const std::size_t rowBytes = std::size_t(image.width()) * 4;
        uchar *const bits = staged.bits();
        TavoStitchingRowChunks::forEachRowChunk(first, end - first, image.width(), [&](int begin, int stop, int) {
            for (int y = begin; y < stop; ++y) {
                std::memcpy(bits + std::size_t(y - first) * rowBytes, image.constScanLine(y), rowBytes);
            }
        });
    }
    OwnedImage rows(image.width(), end - first);
    if (!rows || !copyToDevice(rows.get(), packed ? image.constScanLine(first) : staged.constBits())) {
        return OwnedImage();
    }
    return rows;
}

} // namespace TavoStitchingPyramids
