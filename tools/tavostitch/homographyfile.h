// Reading a homography: nine numbers as plain text, or a 3 x 3 matrix in an
// OpenCV FileStorage file (XML or YAML).
#ifndef HOMOGRAPHYFILE_H
#define HOMOGRAPHYFILE_H

#include <QByteArray>
#include <QPointF>
#include <QString>
#include <QTransform>

// A 3 x 3 homography, row by row, mapping (x, y, 1) as a column vector.
struct Homography {
    double h[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

    // Qt maps row vectors, so its matrix is the transpose.
    QTransform toTransform() const;
    // The projective weight w of (x, y, 1) under the homography.
    double weightAt(QPointF point) const;
    // The homography followed by a shift of (dx, dy).
    Homography shifted(double dx, double dy) const;
    // first, then this homography: the product this * first.
    Homography after(const Homography &first) const;
    // Nine numbers at 17 significant digits, a row a line: what
    // parseHomographyFile reads back to the same doubles.
    QByteArray toText() const;
};

// Nine numbers separated by whitespace or commas; '#' starts a comment that
// runs to the end of the line. On failure returns false and says why in error.
bool parseHomographyNumbers(const QString &text, Homography &homography, QString &error);

// The contents of a homography file: an OpenCV FileStorage XML or YAML file
// holding a 3 x 3 "opencv-matrix", or else nine numbers as plain text.
bool parseHomographyFile(const QByteArray &contents, Homography &homography, QString &error);

// Checks that every entry is finite, divides by h22 where it is not zero,
// then checks that every entry and the determinant are still finite and
// that the matrix is not singular. On failure returns false with the
// reason in error.
bool normaliseHomography(Homography &homography, QString &error);

#endif
