// The planning's matrix memory: large matrices made while a scope lives come
// from mappings of our own and are reused by size; OpenCV's own allocator is
// the default again once the last scope ends, and a matrix that outlives it
// keeps its pixels.
#include <boundary/mappedmatrices.h>

#include <QTest>

#include <opencv2/core.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

class tst_MappedMatrices : public QObject {
    Q_OBJECT

private slots:
    void scope_mapsLargeMatricesOnly_data();
    void scope_mapsLargeMatricesOnly();
    void scope_reusesAFreedMatrixOfTheSameSize();
    void scope_nestedEndsWithTheOutermost();
    void releaseKept_unmapsTheKeptWhileTheScopeGoesOn();
    void matrix_outlivesTheScope();
};

namespace {

bool isOpenCvs(const cv::Mat &matrix)
{
    return matrix.u->currAllocator == cv::Mat::getStdAllocator();
}

// Whether the page that holds address is mapped: msync refuses an unmapped
// range with ENOMEM.
bool isMapped(const void *address)
{
    const auto pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    auto *page = reinterpret_cast<void *>(reinterpret_cast<std::uintptr_t>(address) / pageSize * pageSize);
    return msync(page, pageSize, MS_ASYNC) == 0 || errno != ENOMEM;
}

} // namespace

void tst_MappedMatrices::scope_mapsLargeMatricesOnly_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("mapped");
    // 1 MiB is where mapping starts.
    QTest::newRow("one byte under 1 MiB") << 1024 << 1023 << CV_8UC1 << false;
    QTest::newRow("exactly 1 MiB") << 1024 << 1024 << CV_8UC1 << true;
    QTest::newRow("a 12-megapixel float image") << 3000 << 4000 << CV_32FC1 << true;
    QTest::newRow("a small feature table") << 1000 << 128 << CV_32FC1 << false;
}

void tst_MappedMatrices::scope_mapsLargeMatricesOnly()
{
    QFETCH(int, rows);
    QFETCH(int, columns);
    QFETCH(int, type);
    QFETCH(bool, mapped);
    const MappedMatrices scope;
    cv::Mat matrix(rows, columns, type, cv::Scalar::all(7));
    QCOMPARE(!isOpenCvs(matrix), mapped);
    // The steps are OpenCV's own: rows packed, as functions that take the
    // matrix whole rely on.
    QVERIFY(matrix.isContinuous());
    QCOMPARE(matrix.step[0], std::size_t(columns) * CV_ELEM_SIZE(type));
    QCOMPARE(reinterpret_cast<std::uintptr_t>(matrix.data) % 64, std::uintptr_t(0));
    QCOMPARE(cv::sum(matrix)[0], 7.0 * rows * columns);
}

void tst_MappedMatrices::scope_reusesAFreedMatrixOfTheSameSize()
{
    const uchar *first = nullptr;
    {
        const MappedMatrices scope;
        cv::Mat a(2000, 1000, CV_8UC4);
        first = a.data;
        a.release();
        QVERIFY(isMapped(first));
        const cv::Mat b(2000, 1000, CV_8UC4);
        QCOMPARE(b.data, first);
        // A matrix of another size gets a mapping of its own.
        const cv::Mat c(2001, 1000, CV_8UC4);
        QVERIFY(c.data != first);
    }
    // With the scope gone, the kept mapping went back to the system and
    // OpenCV's allocator is the default again.
    QVERIFY(!isMapped(first));
    const cv::Mat after(2000, 1000, CV_8UC4);
    QVERIFY(isOpenCvs(after));
}

void tst_MappedMatrices::scope_nestedEndsWithTheOutermost()
{
    cv::MatAllocator *before = cv::Mat::getDefaultAllocator();
    {
        const MappedMatrices outer;
        {
            const MappedMatrices inner;
        }
        const cv::Mat matrix(1024, 1024, CV_8UC1);
        QVERIFY(!isOpenCvs(matrix));
    }
    QCOMPARE(cv::Mat::getDefaultAllocator(), before);
}

void tst_MappedMatrices::releaseKept_unmapsTheKeptWhileTheScopeGoesOn()
{
    const MappedMatrices scope;
    cv::Mat a(2000, 1000, CV_8UC4);
    const uchar *first = a.data;
    a.release();
    QVERIFY(isMapped(first));
    MappedMatrices::releaseKept();
    QVERIFY(!isMapped(first));
    // Still mapped by the scope, and kept again once freed.
    cv::Mat b(2000, 1000, CV_8UC4, cv::Scalar::all(3));
    QVERIFY(!isOpenCvs(b));
    QCOMPARE(cv::sum(b)[3], 3.0 * 2000 * 1000);
    const uchar *second = b.data;
    b.release();
    QVERIFY(isMapped(second));
    const cv::Mat c(2000, 1000, CV_8UC4);
    QCOMPARE(c.data, second);
}

void tst_MappedMatrices::matrix_outlivesTheScope()
{
    cv::Mat kept;
    {
        const MappedMatrices scope;
        kept = cv::Mat(1500, 1000, CV_16UC1);
        cv::randu(kept, 0, 65535);
    }
    const cv::Mat copy = kept.clone();
    QVERIFY(isOpenCvs(copy));
    QCOMPARE(cv::norm(kept, copy, cv::NORM_INF), 0.0);
    // Freed after the scope, it is unmapped rather than kept.
    const uchar *data = kept.data;
    QVERIFY(isMapped(data));
    kept.release();
    QVERIFY(!isMapped(data));
}

QTEST_GUILESS_MAIN(tst_MappedMatrices)
#include "tst_mappedmatrices.moc"
