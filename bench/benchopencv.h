// What the benchmarks that run OpenCV beside us share: our images seen as
// OpenCV matrices, without a copy.
#ifndef BENCHOPENCV_H
#define BENCHOPENCV_H

#include <QImage>

#include <opencv2/core.hpp>

#include <cstddef>

namespace Bench {

// A 32-bit QImage as an 8UC4 matrix over the same pixels.
inline cv::Mat wrap(const QImage &image)
{
    return cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uchar *>(image.constBits()),
                   std::size_t(image.bytesPerLine()));
}

} // namespace Bench

#endif
