// Writing a stitched canvas as PNG: TavoStitchingPngWriter on one thread and
// on every core against Qt's PNG writer and OpenCV's imwrite at the same zlib
// level, into files, with the file sizes.
// Usage: bench_pngwriter [runs]   (default 3; each side is warmed up once)
#include "benchutil.h"

#include <tavostitchingpngwriter.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageWriter>
#include <QTemporaryDir>

#include <omp.h>

#ifdef TAVO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#endif

#include <cstdio>
#include <cstdlib>

namespace {

// The photo scaled to the canvas less a margin and turned by 2 degrees on a
// transparent canvas: opaque inside, antialiased edges, transparent corners,
// as a stitched canvas looks.
QImage stitchedCanvas(const QImage &photo, int width, int height)
{
    QImage canvas(width, height, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    const QImage inner = photo.scaled(width * 9 / 10, height * 9 / 10, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width / 2.0, height / 2.0);
    painter.rotate(2.0);
    painter.drawImage(QPointF(-inner.width() / 2.0, -inner.height() / 2.0), inner);
    painter.end();
    return canvas;
}

// QImageWriter's compression 0 to 100 maps to zlib levels by c * 9 / 91.
int qtCompressionFor(int level)
{
    return (level * 91 + 8) / 9;
}

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const QImage photo(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/photos/life_by_Aitzol_Berasategi.jpg"));
    if (photo.isNull()) {
        std::fprintf(stderr, "bench_pngwriter: cannot read the photo\n");
        return 1;
    }
    QTemporaryDir directory;
    const QString ours = directory.filePath(QStringLiteral("ours.png"));
    const QString qt = directory.filePath(QStringLiteral("qt.png"));
    const QString cv = directory.filePath(QStringLiteral("opencv.png"));
    const int allCores = omp_get_max_threads();

    std::printf("PNG writing of a stitched ARGB32 canvas, into files, median of %d runs after a warm-up\n", runs);
    for (const QSize size : {QSize(4000, 3000), QSize(6000, 4500)}) {
        const QImage canvas = stitchedCanvas(photo, size.width(), size.height());
        std::printf("%d x %d\n", size.width(), size.height());
        for (const int level : {1, 6}) {
            double oursMs[2] = {};
            const int threadCounts[2] = {1, allCores};
            for (int i = 0; i < 2; ++i) {
                omp_set_num_threads(threadCounts[i]);
                oursMs[i] = Bench::medianMilliseconds(runs, [&] {
                    if (!TavoStitchingPngWriter::write(canvas, ours, level)) {
                        std::fprintf(stderr, "bench_pngwriter: our writer failed\n");
                        std::exit(1);
                    }
                });
            }
            omp_set_num_threads(allCores);
            const double qtMs = Bench::medianMilliseconds(runs, [&] {
                QImageWriter writer(qt, "png");
                writer.setCompression(qtCompressionFor(level));
                if (!writer.write(canvas)) {
                    std::fprintf(stderr, "bench_pngwriter: Qt's writer failed\n");
                    std::exit(1);
                }
            });
            std::printf("  level %d  ours %2d threads %8.1f ms   ours 1 thread %8.1f ms   Qt %8.1f ms", level,
                        allCores, oursMs[1], oursMs[0], qtMs);
#ifdef TAVO_BENCH_OPENCV
            // Format_ARGB32 is B, G, R, A in memory: OpenCV's 8UC4 order.
            const cv::Mat mat(canvas.height(), canvas.width(), CV_8UC4, const_cast<uchar *>(canvas.constBits()),
                              size_t(canvas.bytesPerLine()));
            const double cvMs = Bench::medianMilliseconds(runs, [&] {
                cv::imwrite(cv.toStdString(), mat, {cv::IMWRITE_PNG_COMPRESSION, level});
            });
            std::printf("   OpenCV %8.1f ms\n", cvMs);
            std::printf("           ratio ours / Qt %.3f   ours / OpenCV %.3f   ours 1 thread / Qt %.3f\n",
                        oursMs[1] / qtMs, oursMs[1] / cvMs, oursMs[0] / qtMs);
            std::printf("           size ours %lld   Qt %lld   OpenCV %lld bytes   ours / Qt %.4f\n",
                        fileSize(ours), fileSize(qt), fileSize(cv), double(fileSize(ours)) / double(fileSize(qt)));
#else
            std::printf("\n           ratio ours / Qt %.3f   ours 1 thread / Qt %.3f\n", oursMs[1] / qtMs,
                        oursMs[0] / qtMs);
            std::printf("           size ours %lld   Qt %lld bytes   ours / Qt %.4f\n", fileSize(ours),
                        fileSize(qt), double(fileSize(ours)) / double(fileSize(qt)));
#endif
        }
    }
    return 0;
}
