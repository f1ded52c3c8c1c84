// Fuzzes the tool's report writer with what a run can put into it: file
// names and messages of arbitrary UTF-16 (control characters, quotes,
// backslashes, lone surrogates) and numbers of every kind (NaN, infinities,
// denormals, extremes), homographies and cameras, a model and a projection. The report must be valid JSON that holds the same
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

// The first byte modulo 24 gives the length, so a text has 0 to 23 code units and can be empty.
// Each unit then costs one byte, or three when a raw 16-bit word follows. Units are drawn one by
// one with no regard to their neighbours, so surrogates may come out paired or alone.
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
        // Kinds below 128 stand for themselves, 128 to 191 pick from the table, and the rest read
        // a 16-bit word. For example, kind 138 gives 138 % 16 = 10, the entry 0xdbff. The 64 table
        // kinds hit each of the 16 entries four times, so the modulo must stay equal to the
        // table's size.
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
    // The expected string goes through toUtf8 itself, so the comparison need not know which
    // replacement a lone surrogate gets. Comparing with the raw text instead would fail for every
    // string that holds one.
    return decoder(value.toUtf8());
}

// Equality is exact, with no tolerance, because a shortest form that reads back must give the same
// double. A missing key or array entry is an undefined value, neither a double nor null, so it
// fails in both branches. Zero and minus zero compare equal here.
void checkNumber(const QJsonValue &written, double value, const char *what)
{
    if (std::isfinite(value)) {
        TAVO_FUZZ_CHECK(written.isDouble() && written.toDouble() == value, what);
    } else {
        TAVO_FUZZ_CHECK(written.isNull(), what);
    }
}

} // namespace

// Builds a report from the input, writes it once, parses the text with Qt and compares it member
// by member with the report still in memory. The order of the reads is the input format: moving or
// adding one changes what saved inputs decode to.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TavoFuzz::ByteReader input(data, size);
    RunReport report;
    report.output = text(input);
    report.canvas = QSize(int(input.word32()), int(input.word32()));
    const bool failed = input.byte() & 1;
    if (failed) {
        report.error = text(input);
        // No separate failure flag is set in the report, only this text. An empty draw is
        // therefore replaced, so that the report really carries an error when the checks below
        // expect the failed form.
        if (report.error.isEmpty()) {
            report.error = QStringLiteral("x");
        }
    }
    const int images = input.byte() % 3;
    for (int i = 0; i < images; ++i) {
        ReportImage image;
        image.file = text(input);
        image.size = QSize(int(input.word32()), int(input.word32()));
        // The homography is filled even when the image is then marked as having none, so the later
        // check shows that the flag, not the values, decides whether it is written.
        for (auto &row : image.toOutput.h) {
            for (double &value : row) {
                value = input.value();
            }
        }
        image.gain = input.value();
        const std::uint8_t parts = input.byte();
        // Bit 0 takes the homography away and bit 1 adds a camera, so all four combinations occur:
        // 0 is a homography alone, 1 neither, 2 both, 3 a camera alone.
        image.hasHomography = !(parts & 1);
        if (parts & 2) {
            TavoStitchingCamera camera;
            camera.focalPx = input.value();
            camera.principalX = input.value();
            camera.principalY = input.value();
            // Nine unrelated numbers, not a real rotation: the checks expect the writer to pass
            // them on as they are.
            for (double &value : camera.rotation) {
                value = input.value();
            }
            camera.k1 = input.value();
            image.camera = camera;
            image.focalSource = text(input);
        }
        report.images.append(image);
    }
    const int registrations = input.byte() % 3;
    for (int i = 0; i < registrations; ++i) {
        // Braces evaluate their items from left to right, so the input bytes reach the members in
        // a fixed order.
        report.registration.append(
            ReportRegistration{text(input), text(input), int(input.word32()), int(input.word32()), input.value()});
    }
    const std::uint8_t wide = input.byte();
    // Two independent bits, so a report can have a model, a projection, both or neither, whether
    // or not it failed.
    if (wide & 1) {
        report.model = ReportModel{text(input), text(input), int(input.word32()), input.value(), input.value()};
    }
    if (wide & 2) {
        report.projection = ReportProjection{text(input), input.value(), input.value(), input.value(),
                                             input.value(), input.value(), bool(input.byte() & 1)};
    }
    // Pointers into the report, used to fill the timings here and to compare them at the end. The
    // order must match the key names listed there, where "register" is the key for the
    // registration time.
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
    // This has to look at the bytes, since parsing hides the spelling: 0.1 and 0.10000000000000001
    // read back to the same double, but only the first is the shortest form.
    for (const QByteArray &token : TavoTest::jsonNumbers(json)) {
        TAVO_FUZZ_CHECK(TavoTest::isShortestNumber(token), token.constData());
    }
    const QJsonObject root = document.object();
    TAVO_FUZZ_CHECK(root.value("output").toString() == asCarried(report.output), "output");
    // A failed report is checked for its error, and neither canvas nor scale is looked at. Images,
    // registrations and timings are compared in both cases.
    if (failed) {
        TAVO_FUZZ_CHECK(root.value("error").toString() == asCarried(report.error), "error");
    } else {
        const QJsonArray canvas = root.value("canvas").toArray();
        // The sides are any 32-bit values, negative ones included. A double holds each of them
        // exactly, so comparing as doubles loses nothing.
        TAVO_FUZZ_CHECK(canvas.size() == 2 && canvas.at(0).toDouble() == report.canvas.width()
                            && canvas.at(1).toDouble() == report.canvas.height(),
                        "canvas");
        checkNumber(root.value("scale"), report.scale, "scale");
    }
    const QJsonArray writtenImages = root.value("images").toArray();
    // The loop counts the written entries but also indexes the given ones, so it relies on the two
    // counts being equal.
    TAVO_FUZZ_CHECK(writtenImages.size() == report.images.size(), "images");
    for (int i = 0; i < writtenImages.size(); ++i) {
        const QJsonObject image = writtenImages.at(i).toObject();
        const ReportImage &given = report.images.at(i);
        TAVO_FUZZ_CHECK(image.value("file").toString() == asCarried(given.file), "file");
        TAVO_FUZZ_CHECK(image.contains("homography") == given.hasHomography, "homography only where there is one");
        if (given.hasHomography) {
            const QJsonArray homography = image.value("homography").toArray();
            TAVO_FUZZ_CHECK(homography.size() == 9, "nine homography entries");
            for (int k = 0; k < 9; ++k) {
                // The nine entries are written row by row: k = 5 is row 5 / 3 = 1, column 5 % 3 =
                // 2.
                checkNumber(homography.at(k), given.toOutput.h[k / 3][k % 3], "homography entry");
            }
        }
        TAVO_FUZZ_CHECK(image.contains("camera") == bool(given.camera), "camera only where there is one");
        if (given.camera) {
            const QJsonObject camera = image.value("camera").toObject();
            checkNumber(camera.value("focal_px"), given.camera->focalPx, "focal_px");
            const QJsonArray principal = camera.value("principal_point_px").toArray();
            TAVO_FUZZ_CHECK(principal.size() == 2, "two principal point coordinates");
            checkNumber(principal.at(0), given.camera->principalX, "principal point x");
            checkNumber(principal.at(1), given.camera->principalY, "principal point y");
            const QJsonArray rotation = camera.value("rotation").toArray();
            TAVO_FUZZ_CHECK(rotation.size() == 9, "nine rotation entries");
            for (int k = 0; k < 9; ++k) {
                checkNumber(rotation.at(k), given.camera->rotation[k], "rotation entry");
            }
            checkNumber(camera.value("k1"), given.camera->k1, "k1");
        }
        // Compared with or without a camera. A missing key reads as a null string, which equals an
        // empty one, so the writer may leave out an empty source.
        TAVO_FUZZ_CHECK(image.value("focal_source").toString() == asCarried(given.focalSource), "focal_source");
        checkNumber(image.value("gain"), given.gain, "gain");
    }
    // A failed report must leave the model out even when one was set; the projection below follows
    // the same rule.
    TAVO_FUZZ_CHECK(root.contains("model") == (report.model && !failed), "model only where there is one");
    if (report.model && !failed) {
        TAVO_FUZZ_CHECK(root.value("model").toString() == asCarried(report.model->kind), "model");
        const QJsonObject choice = root.value("model_choice").toObject();
        TAVO_FUZZ_CHECK(choice.value("reason").toString() == asCarried(report.model->reason), "model reason");
        TAVO_FUZZ_CHECK(choice.value("matches").toDouble() == report.model->matches, "model matches");
        checkNumber(choice.value("homography_rms_px"), report.model->homographyRmsPx, "homography_rms_px");
        checkNumber(choice.value("rotation_rms_px"), report.model->rotationRmsPx, "rotation_rms_px");
    }
    TAVO_FUZZ_CHECK(root.contains("projection") == (report.projection && !failed), "projection only where there is one");
    if (report.projection && !failed) {
        const QJsonObject projection = root.value("projection").toObject();
        TAVO_FUZZ_CHECK(projection.value("kind").toString() == asCarried(report.projection->kind), "kind");
        checkNumber(projection.value("scale_px"), report.projection->scalePx, "scale_px");
        const QJsonArray centre = projection.value("center_px").toArray();
        const QJsonArray span = projection.value("field_of_view_deg").toArray();
        TAVO_FUZZ_CHECK(centre.size() == 2 && span.size() == 2, "centre and field of view");
        checkNumber(centre.at(0), report.projection->centerX, "center x");
        checkNumber(centre.at(1), report.projection->centerY, "center y");
        checkNumber(span.at(0), report.projection->acrossDeg, "field of view across");
        checkNumber(span.at(1), report.projection->downDeg, "field of view down");
        TAVO_FUZZ_CHECK(projection.value("full_turn").toBool() == report.projection->fullTurn, "full_turn");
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
    // Six is the length of both the key list and the pointer list; a new timing needs an entry at
    // the same place in each, and this bound raised.
    for (int k = 0; k < 6; ++k) {
        checkNumber(writtenTimings.value(names[k]), *timings[k], names[k]);
    }
    return 0;
}
