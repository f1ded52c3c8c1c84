/*
 * Tests how device images are allocated, released and copied back into a QImage. The allocation
 * tests compare the allocator's totals before and after a call, while the read-back tests look at
 * the resulting QImage. Allocation counters and armed failures outlast a single test, so a test
 * has to release what it takes, and cleanup() disarms the failures and checks that nothing is
 * still live.
 */
#include "tavotestutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QTest>

#include <cstring>
#include <vector>

class tst_DeviceMemory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void alloc_exactBytes();
    void alloc_nonPositiveSizeHoldsNoImage_data();
    void alloc_nonPositiveSizeHoldsNoImage();
    void alloc_failureGivesNullData();
    void free_nullDataIsIgnored();
    void readBack_recordsWithoutImageAreNull_data();
    void readBack_recordsWithoutImageAreNull();
    void readBack_copiesBytesExactly();
};

void tst_DeviceMemory::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
}

// Qt Test calls this after each test function and each data row. A test that stops early at a
// failed check skips its own release calls, so it can fail here a second time.
void tst_DeviceMemory::cleanup()
{
    // An armed failure would otherwise carry over into the next test's allocations.
    hostcuda::clearAllocationFailures();
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_DeviceMemory::alloc_exactBytes()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    const auto before = hostcuda::allocationStats().liveBytes;
    DeviceImage image = allocDeviceImage(7, 3);
    QVERIFY(image.data);
    // Rows carry no padding: 7 * 3 pixels of 4 bytes are 84 bytes, and the 16-bit image below adds
    // 7 * 3 * 8 = 168, which makes 252.
    QCOMPARE(hostcuda::allocationStats().liveBytes - before, 7 * 3 * 4);
    DeviceImage16 image16 = allocDeviceImage16(7, 3);
    QVERIFY(image16.data);
    QCOMPARE(hostcuda::allocationStats().liveBytes - before, 7 * 3 * 4 + 7 * 3 * 8);
    freeDeviceImage(image);
    freeDeviceImage(image16);
    QCOMPARE(hostcuda::allocationStats().liveBytes, before);
}

void tst_DeviceMemory::alloc_nonPositiveSizeHoldsNoImage_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("zero width") << 0 << 5;
    QTest::newRow("zero height") << 5 << 0;
    QTest::newRow("negative") << -1 << -1;
    // The product is 10^10, which wraps to 1410065408 in 32 bits. It is positive either way, so
    // each side has to be tested by itself.
    QTest::newRow("negative times negative") << -100000 << -100000;
}

void tst_DeviceMemory::alloc_nonPositiveSizeHoldsNoImage()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(int, width);
    QFETCH(int, height);
    const auto made = hostcuda::allocationStats().allocationsMade;
    const DeviceImage image = allocDeviceImage(width, height);
    const DeviceImage16 image16 = allocDeviceImage16(width, height);
    QVERIFY(!image.data);
    QVERIFY(!image16.data);
    // An unchanged count shows that no request was made at all, not just that one came back null.
    QCOMPARE(hostcuda::allocationStats().allocationsMade, made);
}

void tst_DeviceMemory::alloc_failureGivesNullData()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    // The count starts here, so the very next allocation fails.
    hostcuda::failAllocationNumber(1);
    const DeviceImage image = allocDeviceImage(4, 4);
    QVERIFY(!image.data);
    // The record keeps the requested size after a failure; callers have to look at data, not at
    // width.
    QCOMPARE(image.width, 4);
    // The limit itself still passes: 4 * 4 * 8 = 128 bytes fail, while 5 * 5 * 4 = 100 bytes
    // succeed.
    hostcuda::failAllocationsAbove(100);
    QVERIFY(!allocDeviceImage16(4, 4).data);
    DeviceImage small = allocDeviceImage(5, 5);
    QVERIFY(small.data);
    freeDeviceImage(small);
}

void tst_DeviceMemory::free_nullDataIsIgnored()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    freeDeviceImage(DeviceImage{-1, -1, nullptr});
    freeDeviceImage(DeviceImage16{3, 3, nullptr});
    DeviceImage16 image16 = allocDeviceImage16(2, 2);
    // A count of exactly 1 shows that the two calls on null data did not lower the counter.
    QCOMPARE(TavoTest::liveDeviceAllocations(), 1);
    freeDeviceImage(image16);
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_DeviceMemory::readBack_recordsWithoutImageAreNull_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("withData");
    QTest::newRow("invalid image") << -1 << -1 << false;
    QTest::newRow("width 0 with data") << 0 << 2 << true;
    QTest::newRow("height 0 with data") << 2 << 0 << true;
    QTest::newRow("null data") << 3 << 2 << false;
}

void tst_DeviceMemory::readBack_recordsWithoutImageAreNull()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, withData);
    DeviceImage backing = allocDeviceImage(4, 4);
    DeviceImage16 backing16 = allocDeviceImage16(4, 4);
    // The record only borrows the pointer and may claim another size. With data present, a zero
    // side alone has to make the result null; the backing images are what gets released.
    const DeviceImage image{width, height, withData ? backing.data : nullptr};
    const DeviceImage16 image16{width, height, withData ? backing16.data : nullptr};
    QVERIFY(TavoStitchingBlender::deviceImageToQImage(image).isNull());
    QVERIFY(TavoStitchingBlender::deviceImageToQImage(image16).isNull());
    freeDeviceImage(backing);
    freeDeviceImage(backing16);
}

void tst_DeviceMemory::readBack_copiesBytesExactly()
{
    std::vector<unsigned char> bytes(3 * 2 * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // As 37 is odd, the 24 bytes all differ modulo 256 (11, 48, 85, ...), so swapped channels,
        // pixels or rows would show.
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    DeviceImage image = allocDeviceImage(3, 2);
    QVERIFY(copyToDevice(image, bytes.data()));
    const QImage result = TavoStitchingBlender::deviceImageToQImage(image);
    QCOMPARE(result.size(), QSize(3, 2));
    QCOMPARE(result.format(), QImage::Format_ARGB32);
    QCOMPARE(result.sizeInBytes(), qsizetype(bytes.size()));
    // One comparison covers the whole image because ARGB32 rows of 4-byte pixels need no padding:
    // 3 * 2 * 4 = 24 bytes.
    QCOMPARE(std::memcmp(result.constBits(), bytes.data(), bytes.size()), 0);
    // The device image is neither changed nor released.
    std::vector<unsigned char> again(bytes.size());
    QVERIFY(copyFromDevice(again.data(), image));
    QCOMPARE(again, bytes);
    freeDeviceImage(image);
}

QTEST_GUILESS_MAIN(tst_DeviceMemory)
#include "tst_devicememory.moc"
