// Fuzzes the tool's report writer with what a run can put into it: file
// names and messages of arbitrary UTF-16 (control characters, quotes,
// backslashes, lone surrogates) and numbers of every kind (NaN, infinities,
// denormals, extremes). The report must be valid JSON that holds the same
// strings (as UTF-8 carries them) and the same finite numbers, each in the
// shortest form that reads back to it; a number that is not finite becomes
// null.
#include "fuzzsupport.h"

#include <report.h>
#include <tavojsonnumbers.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cmath>

namespace {

QString text(TavoFuzz::ByteReader &input)
{
    // Code units drawn mostly from the characters JSON must escape, or that
    // UTF-8 cannot carry as they are.
    static const char16_t special[] = {0x0000, 0x0001, 0x001f, '"', '\\', '/', 0x007f, 0x00e9,
                                       0x2028, 0xd800, 0xdbff, 0xdc00, 0xdfff, 0xfeff, 0xfffe, 0xffff};
    QString result;
    const int length = input.byte() % 24;
    for (int i = 0; i < length; ++i) {
        const std::uint8_t kind = input.byte();
        result += QChar(kind < 128 ? char16_t(kind) : kind < 192 ? special[kind % 16] : char16_t(input.word16()));
    }
    return result;
}

// What a JSON reader gives back for text: the string as its UTF-8 form
// carries it, with each lone surrogate replaced. A leading byte order mark
// is a character of the string here, not a mark to skip.
QString asCarried(const QString &value)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(value.toUtf8());
}

void checkNumber(const QJsonValue &written, double value, const char *what)
{
    if (std::isfinite(value)) {
        TAVO_FUZZ_CHECK(written.isDouble() && written.toDouble() == value, what);
    } else {
        TAVO_FUZZ_CHECK(written.isNull(), what);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TavoFuzz::ByteReader input(data, size);
    RunReport report;
    report.output = text(input);
    report.canvas = QSize(int(input.word32()), int(input.word32()));
    const bool failed = input.byte() & 1;
    if (failed) {
        report.error = text(input);
        if (report.error.isEmpty()) {
            report.error = QStringLiteral("x");
        }
    }
    const int images = input.byte() % 3;
    for (int i = 0; i < images; ++i) {
        ReportImage image;
        image.file = text(input);
        image.size = QSize(int(input.word32()), int(input.word32()));
        for (auto &row : image.toOutput.h) {
            for (double &value : row) {
                value = input.value();
            }
        }
        image.gain = input.value();
        report.images.append(image);
    }
    const int registrations = input.byte() % 3;
    for (int i = 0; i < registrations; ++i) {
        report.registration.append(
            ReportRegistration{text(input), text(input), int(input.word32()), int(input.word32()), input.value()});
    }
    double *timings[] = {&report.timingsMs.load, &report.timingsMs.registration, &report.timingsMs.scale,
                         &report.timingsMs.gain, &report.timingsMs.blend, &report.timingsMs.save};
    for (double *timing : timings) {
        *timing = input.value();
    }
    report.scale = input.value();

    const QByteArray json = reportJson(report);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    TAVO_FUZZ_CHECK(parseError.error == QJsonParseError::NoError && document.isObject(), json.constData());
    for (const QByteArray &token : TavoTest::jsonNumbers(json)) {
        TAVO_FUZZ_CHECK(TavoTest::isShortestNumber(token), token.constData());
    }
    const QJsonObject root = document.object();
    TAVO_FUZZ_CHECK(root.value("output").toString() == asCarried(report.output), "output");
    if (failed) {
        TAVO_FUZZ_CHECK(root.value("error").toString() == asCarried(report.error), "error");
    } else {
        const QJsonArray canvas = root.value("canvas").toArray();
        TAVO_FUZZ_CHECK(canvas.size() == 2 && canvas.at(0).toDouble() == report.canvas.width()
                            && canvas.at(1).toDouble() == report.canvas.height(),
                        "canvas");
        checkNumber(root.value("scale"), report.scale, "scale");
    }
    const QJsonArray writtenImages = root.value("images").toArray();
    TAVO_FUZZ_CHECK(writtenImages.size() == report.images.size(), "images");
    for (int i = 0; i < writtenImages.size(); ++i) {
        const QJsonObject image = writtenImages.at(i).toObject();
        const ReportImage &given = report.images.at(i);
        TAVO_FUZZ_CHECK(image.value("file").toString() == asCarried(given.file), "file");
        const QJsonArray homography = image.value("homography").toArray();
        TAVO_FUZZ_CHECK(homography.size() == 9, "nine homography entries");
        for (int k = 0; k < 9; ++k) {
            checkNumber(homography.at(k), given.toOutput.h[k / 3][k % 3], "homography entry");
        }
        checkNumber(image.value("gain"), given.gain, "gain");
    }
    const QJsonArray writtenRegistrations = root.value("registration").toArray();
    TAVO_FUZZ_CHECK(writtenRegistrations.size() == report.registration.size(), "registration");
    for (int i = 0; i < writtenRegistrations.size(); ++i) {
        const QJsonObject registration = writtenRegistrations.at(i).toObject();
        const ReportRegistration &given = report.registration.at(i);
        TAVO_FUZZ_CHECK(registration.value("source").toString() == asCarried(given.source), "source");
        TAVO_FUZZ_CHECK(registration.value("reference").toString() == asCarried(given.reference), "reference");
        TAVO_FUZZ_CHECK(registration.value("matches").toDouble() == given.matches
                            && registration.value("inliers").toDouble() == given.inliers,
                        "matches and inliers");
        checkNumber(registration.value("rms_px"), given.rmsPx, "rms_px");
    }
    const QJsonObject writtenTimings = root.value("timings_ms").toObject();
    const char *names[] = {"load", "register", "scale", "gain", "blend", "save"};
    for (int k = 0; k < 6; ++k) {
        checkNumber(writtenTimings.value(names[k]), *timings[k], names[k]);
    }
    return 0;
}
