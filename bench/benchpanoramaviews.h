// The panorama benchmarks' views: five 4000 x 3000 views in a row, made
// from the life photo (scaled up 5 times) by known homographies.
#ifndef BENCHPANORAMAVIEWS_H
#define BENCHPANORAMAVIEWS_H

#include "benchopencv.h"

#include <QImage>
#include <QList>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

namespace Bench {

inline const QSize viewSize(4000, 3000);
constexpr int viewCount = 5;

struct Inputs {
    QList<QImage> views;
    QList<cv::Matx33d> toPhoto; // view pixels to photo pixels
};

// View k: the photo enlarged 5 times, turned by up to 2 degrees, tilted a
// little, its centre 0.6 of a view right of the one before.
inline Inputs makeInputs()
{
    const QImage photo = QImage(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/photos/life_by_Aitzol_Berasategi.jpg"))
                             .convertToFormat(QImage::Format_ARGB32);
    Inputs in;
    const double degrees[viewCount] = {0, 1.5, -1, 2, -0.5};
    const double tilt[viewCount] = {0, 1e-6, -1e-6, 5e-7, 0};
    for (int k = 0; k < viewCount; ++k) {
        const double scale = 0.2;
        const double c = std::cos(degrees[k] * M_PI / 180) * scale;
        const double s = std::sin(degrees[k] * M_PI / 180) * scale;
        const cv::Matx33d centre(1, 0, -viewSize.width() / 2.0, 0, 1, -viewSize.height() / 2.0, 0, 0, 1);
        const cv::Matx33d turn(c, -s, 0, s, c, 0, tilt[k], -tilt[k] / 2, 1);
        const cv::Matx33d place(1, 0, 500 + k * 0.6 * viewSize.width() * scale, 0, 1, 1000 + 20 * (k % 2), 0, 0, 1);
        const cv::Matx33d toPhoto = place * turn * centre;
        QImage view(viewSize, QImage::Format_ARGB32);
        cv::Mat out = wrap(view);
        cv::warpPerspective(wrap(photo), out, toPhoto, out.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REFLECT);
        in.views.append(view);
        in.toPhoto.append(toPhoto);
    }
    return in;
}

} // namespace Bench

#endif
