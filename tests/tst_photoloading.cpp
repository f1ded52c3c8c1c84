// The command-line program's loading of photos, built into the test from
// its source: the headers read before any photo is decoded, and the memory
// check of the whole run against a host whose memory figures are faked.
#include "tavotestutil.h"

#include "loading.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Files = QList<std::pair<QString, QByteArray>>;

// Creates the parent directories of each file, so a relative path such as
// "sys/fs/cgroup/run/memory.max" needs no preparation. It stops at the first failure and leaves
// what was written before it; an empty file counts as written, since 0 bytes out equal 0 bytes
// asked.
bool writeTree(const QString &root, const Files &files)
{
    for (const auto &file : files) {
        const QString path = QDir(root).filePath(file.first);
        if (!QDir().mkpath(QFileInfo(path).path())) {
            return false;
        }
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(file.second) != file.second.size()) {
            return false;
        }
    }
    return true;
}

// The kernel's file counts in kB, so 400 becomes 409600 kB. No memory group files are made, which
// leaves MemAvailable as the only limit given here.
Files hostWithAvailable(quint64 mebibytes)
{
    return {{"proc/meminfo", "MemTotal: 65536000 kB\nMemAvailable: " + QByteArray::number(mebibytes * 1024) + " kB\n"}};
}

// A host of 16 GiB whose memory group lets the process have limit bytes.
Files groupWithLimit(quint64 limit)
{
    // The path after "0::" must match the directory under sys/fs/cgroup in the next entries. With
    // a current use of 0 the whole limit is left, and a limit below 16 GiB is then the tighter of
    // the two figures.
    return {{"proc/meminfo", "MemTotal: 65536000 kB\nMemAvailable: 16777216 kB\n"},
            {"proc/self/cgroup", "0::/run\n"},
            {"sys/fs/cgroup/run/memory.max", QByteArray::number(limit) + "\n"},
            {"sys/fs/cgroup/run/memory.current", "0\n"}};
}

// A photo's header: its size, PNG's sample depth and colour type.
struct Header {
    int width;
    int height;
    int bitDepth;
    // PNG's own codes: 0 is grey, 6 is RGBA.
    int colourType;
};

// Megabytes as the tool states a need: rounded up.
quint64 mebibytesUp(quint64 bytes)
{
    // 336,036,000 bytes give 321, where plain division would give 320; an exact multiple of 1 <<
    // 20 is not raised.
    return (bytes + (1 << 20) - 1) / (1 << 20);
}

} // namespace

// Lets the data columns carry these types. The macro has to stand at global scope, hence after the
// unnamed namespace closes.
Q_DECLARE_METATYPE(Files)
Q_DECLARE_METATYPE(QList<Header>)

class tst_PhotoLoading : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void checkRunMemory_givesTheNeedAndWhatIsAvailable_data();
    void checkRunMemory_givesTheNeedAndWhatIsAvailable();
    void readPhotoHeaders_turnedPhotoCountsItsTurn();
    void readPhotoHeaders_namesTheFirstFileThatFails();

private:
    // Shared by all tests and kept until the object goes; each data row overwrites the header
    // files of the row before.
    QTemporaryDir m_dir;
};

void tst_PhotoLoading::initTestCase()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QVERIFY(m_dir.isValid());
}

void tst_PhotoLoading::cleanup()
{
    // Runs after each data row, even one that a failed check left early. The faked root is a local
    // temporary directory that is gone by then, so the setting must not outlast the row.
    testsupport::setHostMemoryRoot("");
}

void tst_PhotoLoading::checkRunMemory_givesTheNeedAndWhatIsAvailable_data()
{
    QTest::addColumn<QList<Header>>("headers");
    QTest::addColumn<quint64>("canvasPixels"); // 0: the photos' area together
    QTest::addColumn<Files>("memory");
    QTest::addColumn<quint64>("availableMiB");
    // Bytes by hand: a working image has 4 bytes a pixel; 8-bit RGBA (and
    // RGB) decodes into it in place, grey (1 byte a pixel) and 16-bit RGBA
    // (8 bytes) beside it; a canvas has 4 bytes a pixel.
    QTest::addColumn<quint64>("workingBytes");
    QTest::addColumn<quint64>("decodingBytes");
    QTest::addColumn<bool>("fits");

    const Header large{16000, 12000, 8, 6};
    // Photos and canvas take 1,536,000,000 bytes each, about 2930 MiB together: above the group's
    // 2560, though far below the host's 16 GiB.
    QTest::newRow("16000 x 12000 pair under a 2.5 GiB memory group")
        << QList<Header>{large, large} << quint64(0) << groupWithLimit(2560ull << 20) << quint64(2560)
        << quint64(2) * 16000 * 12000 * 4 << quint64(0) << false;
    QTest::newRow("grey pair, converted beside its working image")
        << QList<Header>{{8000, 6000, 8, 0}, {8000, 6000, 8, 0}} << quint64(0) << hostWithAvailable(400)
        << quint64(400) << quint64(2) * 8000 * 6000 * 4 << quint64(8000) * 6000 << false;
    // The decoding buffer decides this row: photos and canvas alone are 274.7 MiB and would fit
    // into 300, but 96,000,000 bytes for one photo being decoded bring the need to 366.2. It
    // counts once, not three times.
    QTest::newRow("three 16-bit photos")
        << QList<Header>{{4000, 3000, 16, 6}, {4000, 3000, 16, 6}, {4000, 3000, 16, 6}} << quint64(0)
        << hostWithAvailable(300) << quint64(300) << quint64(3) * 4000 * 3000 * 4 << quint64(4000) * 3000 * 8
        << false;
    // 336,036,000 bytes are 320.47 MiB: a megabyte short.
    QTest::newRow("canvas known from the homography, a megabyte short")
        << QList<Header>{{6000, 4000, 8, 6}, {6000, 4000, 8, 6}} << quint64(9000) * 4001 << hostWithAvailable(320)
        << quint64(320) << quint64(2) * 6000 * 4000 * 4 << quint64(0) << false;
    // The canvas size passed in must be the one used: the photos' joint area would need 366.2 MiB
    // in all and not fit into 321.
    QTest::newRow("the same with a megabyte more")
        << QList<Header>{{6000, 4000, 8, 6}, {6000, 4000, 8, 6}} << quint64(9000) * 4001 << hostWithAvailable(321)
        << quint64(321) << quint64(2) * 6000 * 4000 * 4 << quint64(0) << true;
}

void tst_PhotoLoading::checkRunMemory_givesTheNeedAndWhatIsAvailable()
{
    QFETCH(QList<Header>, headers);
    QFETCH(quint64, canvasPixels);
    QFETCH(Files, memory);
    QFETCH(quint64, availableMiB);
    QFETCH(quint64, workingBytes);
    QFETCH(quint64, decodingBytes);
    QFETCH(bool, fits);

    QList<PhotoHeader> photos;
    quint64 area = 0;
    for (qsizetype k = 0; k < headers.size(); ++k) {
        const Header &h = headers[k];
        const QString path = m_dir.filePath(QStringLiteral("header%1.png").arg(k));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Nothing but a header is in the file, so the sizes have to be read without decoding any
        // pixels.
        file.write(TavoTest::pngHeaderOnly(h.width, h.height, h.bitDepth, h.colourType));
        file.close();
        photos.append({QStringLiteral("photo"), path});
        // Summed here apart from totalArea(), so that the canvas figure expected in the message
        // does not come from the code under test.
        area += quint64(h.width) * quint64(h.height);
    }
    QString error;
    QVERIFY2(readPhotoHeaders(photos, error), qPrintable(error));
    for (qsizetype k = 0; k < headers.size(); ++k) {
        QCOMPARE(photos[k].size, QSize(headers[k].width, headers[k].height));
    }

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(writeTree(root.path(), memory));
    // The tree has to be complete before the memory check runs, as that is when the faked figures
    // matter.
    testsupport::setHostMemoryRoot(root.path().toLocal8Bit().constData());
    const bool held = checkRunMemory(photos, canvasPixels == 0 ? totalArea(photos) : canvasPixels, error);
    QCOMPARE(held, fits);
    if (fits) {
        return;
    }
    const quint64 canvasBytes = (canvasPixels == 0 ? area : canvasPixels) * 4;
    // Added up in bytes and rounded once. Rounding the parts first can give a megabyte too many:
    // the three 16-bit photos have 138 + 92 + 138 = 368, but 367 in all.
    const quint64 needed = workingBytes + decodingBytes + canvasBytes;
    QVERIFY2(!error.contains('\n'), qPrintable(error));
    QStringList fragments = {QStringLiteral("not enough memory"),
                             QStringLiteral("%1 photos take %2 MB decoded")
                                 .arg(headers.size())
                                 .arg(mebibytesUp(workingBytes)),
                             QStringLiteral("the canvas about %1 MB").arg(mebibytesUp(canvasBytes)),
                             QStringLiteral("%1 MB in all").arg(mebibytesUp(needed)),
                             QStringLiteral("%1 MB of host memory are available").arg(availableMiB)};
    // The clause about decoding belongs in the message only when a photo needs a buffer beside its
    // working image; otherwise it must be absent.
    if (decodingBytes > 0) {
        fragments << QStringLiteral("%1 MB more while one decodes").arg(mebibytesUp(decodingBytes));
    } else {
        QVERIFY2(!error.contains("while one decodes"), qPrintable(error));
    }
    // Each fragment is looked for on its own, so the order and the words between them are free to
    // change.
    for (const QString &fragment : fragments) {
        QVERIFY2(error.contains(fragment), qPrintable(error + " lacks " + fragment));
    }
}

void tst_PhotoLoading::readPhotoHeaders_turnedPhotoCountsItsTurn()
{
    // Shown 200 x 300; decoded 300 x 200 and then turned, a second copy.
    const QString path = m_dir.filePath("turned.jpg");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(TavoTest::turnedJpeg(TavoTest::randomImage(300, 200, 5, true)));
    file.close();
    QList<PhotoHeader> photos{{QStringLiteral("SOURCE"), path}};
    QString error;
    QVERIFY2(readPhotoHeaders(photos, error), qPrintable(error));
    QCOMPARE(photos[0].size, QSize(200, 300));
    // 240,000 bytes for the upright image, and as many again for the unturned one that exists
    // beside it during the turn.
    QCOMPARE(photos[0].workingBytes(), quint64(200 * 300 * 4));
    QCOMPARE(photos[0].decodingBytes(), quint64(200 * 300 * 4));

    QList<QImage> images;
    // Decoding must give the size and the 4-byte pixel format that the header promised, or the
    // memory check would count the wrong bytes.
    QVERIFY2(decodePhotos(photos, images, error), qPrintable(error));
    QCOMPARE(images.size(), 1);
    QCOMPARE(images[0].size(), QSize(200, 300));
    QCOMPARE(images[0].format(), QImage::Format_ARGB32);
}

void tst_PhotoLoading::readPhotoHeaders_namesTheFirstFileThatFails()
{
    const QString good = m_dir.filePath("good.png");
    QVERIFY(TavoTest::randomImage(40, 30, 6, true).save(good));
    const QString text = m_dir.filePath("text.png");
    QFile file(text);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a picture\n");
    file.close();
    // The second and third entries both fail, for different reasons. The error must begin with the
    // second one's label and path, which shows that the list is judged in order and that a later
    // failure does not replace the first.
    QList<PhotoHeader> photos{{QStringLiteral("SOURCE"), good},
                              {QStringLiteral("REFERENCE"), text},
                              {QStringLiteral("photo"), m_dir.filePath("missing.png")}};
    QString error;
    QVERIFY(!readPhotoHeaders(photos, error));
    QVERIFY2(error.startsWith(QStringLiteral("REFERENCE '%1': not an image that Qt can decode").arg(text)),
             qPrintable(error));
}

QTEST_MAIN(tst_PhotoLoading)
#include "tst_photoloading.moc"
