// Refinement of a homography on the intensities of the overlap: Gauss-Newton
// on SOURCE's strongest-gradient pixels, with a gain and an offset between
// the photos, and the check that the refined overlaps agree.
#ifndef PHOTOMETRICREFINEMENT_H
#define PHOTOMETRICREFINEMENT_H

#include "geometry/homographygeometry.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace PhotometricRefinement {

// The grey level of image (8-bit, one channel) at (x, y), bilinearly
// between the four pixels around it; x and y at least 0 and below the last
// column and row.
inline double bilinear(const cv::Mat &image, double x, double y)
{
    const int x0 = int(x);
    const int y0 = int(y);
    const double fx = x - x0;
    const double fy = y - y0;
    const uchar *row0 = image.ptr<uchar>(y0) + x0;
    const uchar *row1 = row0 + image.step[0];
    const double top = row0[0] + fx * (row0[1] - row0[0]);
    const double bottom = row1[0] + fx * (row1[1] - row1[0]);
    return top + fy * (bottom - top);
}

struct Outcome {
    int points = 0;   // pixels of SOURCE that took part at the end
    double score = 0; // median cosine between the two photos' gradients, 0 ... 1
    // How far one grey level of intensity noise moves the worst corner of
    // the source outline (root mean square, reference pixels): small where
    // the overlap has detail enough to pin the homography down.
    double cornerSensitivityPx = HUGE_VAL;
    double residualSigma = 0; // robust root mean square residual, grey levels
};

// The part of SOURCE that the refinement and its score look at: the marked
// cells of a grid over the photo, or all of it when none are given. Where
// the features agree the homography holds; a part that parallax moves (a
// pillar in front, the ground near the camera) need not.
struct Region {
    int columns = 0;
    int rows = 0;
    std::vector<char> cells; // row by row; empty for the whole photo

    // Whether SOURCE's pixel (x, y), at a resolution of size, lies in it.
    bool contains(double x, double y, cv::Size size) const;
};

// The cells of a grid of cellsAcross square cells across SOURCE's longer
// side that hold one of points (SOURCE pixels at a resolution of size).
Region regionAround(const std::vector<cv::Point2f> &points, cv::Size size, int cellsAcross);

// region with every cell of its grid added where h makes the photos agree:
// the median score of the cell's samples at least bar.
Region withAgreeingCells(const cv::Mat &source, const cv::Mat &reference, const HomographyGeometry::Matrix3 &h,
                         const Region &region, double bar);

// Refines h (source pixels to reference pixels of these two 8-bit grey
// images) in place, on region's pixels: those on strong edges, and with
// weakDetail those of faint gradients too, REFERENCE then sampled as smooth
// shading (the score looks at strong edges only). Stops when no corner of the source outline moves by more than
// stopPx, or after maxIterations. Deterministic whatever the thread count.
// Leaves h unchanged and returns no points when the overlap has too little
// detail.
Outcome refine(const cv::Mat &source, const cv::Mat &reference, HomographyGeometry::Matrix3 &h,
               double stopPx, int maxIterations, const Region &region = {}, bool weakDetail = false);

// The score of h (see Outcome::score) over the whole overlap, unrefined:
// 0 when too few of SOURCE's strong-gradient pixels land in REFERENCE.
double overlapScore(const cv::Mat &source, const cv::Mat &reference, const HomographyGeometry::Matrix3 &h);

} // namespace PhotometricRefinement

#endif
