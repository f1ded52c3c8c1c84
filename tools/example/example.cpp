// Joins two photographs with the library: example SOURCE REFERENCE OUTPUT
// stitches SOURCE, shifted 400 pixels to the right, onto REFERENCE.
#include <tavostitchingblender.h>

#include <QCoreApplication>
#include <QImage>
#include <QTransform>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: example SOURCE REFERENCE OUTPUT\n");
        return 2;
    }
    const QImage source = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_ARGB32);
    const QImage reference = QImage(QString::fromLocal8Bit(argv[2])).convertToFormat(QImage::Format_ARGB32);

    // Homography H, row by row, source pixels to reference pixels (column vectors).
    const double h[3][3] = {{1, 0, 400}, {0, 1, 0}, {0, 0, 1}};
    // QTransform maps row vectors: its matrix is the transpose of H.
    const QTransform transform(h[0][0], h[1][0], h[2][0],
                               h[0][1], h[1][1], h[2][1],
                               h[0][2], h[1][2], h[2][2]);

    // A null image when an input is null, the images do not overlap or memory runs out.
    const QImage stitched = TavoStitchingBlender::multiBandBlend(source, reference, transform, nullptr, 0.0f);
    if (stitched.isNull() || !stitched.save(QString::fromLocal8Bit(argv[3]))) {
        std::fprintf(stderr, "example: nothing stitched\n");
        return 1;
    }
    return 0;
}
