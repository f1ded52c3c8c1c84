/*
 * Writes the run's report as JSON text, put together by hand from small functions that each return
 * one value, object or member. reportJson is the only entry: it sets the order of the members and
 * passes lists through one template, with a formatter for each kind of entry. Numbers and texts go
 * through number and string, which keep the output valid for values that aren't finite and for
 * special characters. The functions share no state; commas and indentation are agreed between
 * them.
 */
#include "report.h"

#include <charconv>
#include <cmath>

namespace {

// The shortest text that reads back as the same double: a time reads
// 8.91523, not 8.9152299999999993, and a homography still comes back bit
// for bit. JSON has no NaN or infinity; a value that is not finite is unknown.
QByteArray number(double value)
{
    // Must come first: to_chars would write \"nan\" or \"inf\", which a JSON reader rejects.
    if (!std::isfinite(value)) {
        return QByteArray("null");
    }
    // The longest shortest form, "-2.2250738585072014e-308", has 24 characters.
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no closing zero, so the length has to come from the end pointer. It also
    // ignores the locale, so the decimal sign is a point everywhere.
    return QByteArray(text, int(written.ptr - text));
}

// Besides what JSON requires, U+FEFF is escaped, which Qt's reader drops
// at the start of a string when it stands there as it is, and the line and
// paragraph separators, which some readers take for line ends.
QByteArray string(const QString &text)
{
    // Works on UTF-16 units and converts to UTF-8 once at the end. Other characters beyond ASCII
    // stay as they are.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
            quoted += c;
        } else if (c.unicode() < 0x20 || c.unicode() == 0xfeff || c.unicode() == 0x2028 || c.unicode() == 0x2029) {
            quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            quoted += c;
        }
    }
    quoted += QLatin1Char('"');
    return quoted.toUtf8();
}

QByteArray pair(QSize size)
{
    return '[' + QByteArray::number(size.width()) + ", " + QByteArray::number(size.height()) + ']';
}

// values must point to at least count numbers. An entry that isn't finite becomes null in its
// place, so the array keeps its length.
QByteArray numbers(const double *values, int count)
{
    QByteArrayList written;
    for (int i = 0; i < count; ++i) {
        written << number(values[i]);
    }
    return '[' + written.join(", ") + ']';
}

QByteArray cameraJson(const TavoStitchingCamera &camera)
{
    const double principal[2] = {camera.principalX, camera.principalY};
    return "{\"focal_px\": " + number(camera.focalPx) + ", \"principal_point_px\": " + numbers(principal, 2)
           + ", \"rotation\": " + numbers(camera.rotation.data(), 9) + ", \"k1\": " + number(camera.k1) + '}';
}

// Homography, camera and focal source are each written only when the photo has one, so a reader
// must test for them. The gains come last and are always there, which lets each optional member
// bring its own leading comma.
QByteArray imageJson(const ReportImage &image)
{
    QByteArray json = "    {\"file\": " + string(image.file) + ", \"size\": " + pair(image.size);
    if (image.hasHomography) {
        double entries[9];
        for (int i = 0; i < 9; ++i) {
            entries[i] = image.toOutput.h[i / 3][i % 3];
        }
        json += ", \"homography\": " + numbers(entries, 9);
    }
    if (image.camera) {
        json += ", \"camera\": " + cameraJson(*image.camera);
    }
    if (!image.focalSource.isEmpty()) {
        json += ", \"focal_source\": " + string(image.focalSource);
    }
    return json + ", \"gain\": " + number(image.gain) + ", \"channel_gains\": " + numbers(image.channelGains.data(), 3)
           + '}';
}

// Gives two members, not an object, and ends in a comma: another member has to follow.
// projectionJson does the same.
QByteArray modelJson(const ReportModel &model)
{
    return "  \"model\": " + string(model.kind) + ",\n  \"model_choice\": {\"reason\": " + string(model.reason)
           + ", \"matches\": " + QByteArray::number(model.matches) + ", \"homography_rms_px\": "
           + number(model.homographyRmsPx) + ", \"rotation_rms_px\": " + number(model.rotationRmsPx) + "},\n";
}

QByteArray projectionJson(const ReportProjection &projection)
{
    const double center[2] = {projection.centerX, projection.centerY};
    const double span[2] = {projection.acrossDeg, projection.downDeg};
    return "  \"projection\": {\"kind\": " + string(projection.kind) + ", \"scale_px\": "
           + number(projection.scalePx) + ", \"center_px\": " + numbers(center, 2)
           + ", \"field_of_view_deg\": " + numbers(span, 2)
           + ", \"full_turn\": " + (projection.fullTurn ? "true" : "false") + "},\n";
}

QByteArray registrationJson(const ReportRegistration &registration)
{
    // \"reason\" appears only for a refused pair, \"dropped\" only where a text was set. An
    // accepted pair can therefore have \"dropped\" without \"reason\".
    return "    {\"source\": " + string(registration.source) + ", \"reference\": " + string(registration.reference)
           + ", \"matches\": " + QByteArray::number(registration.matches) + ", \"inliers\": "
           + QByteArray::number(registration.inliers) + ", \"rms_px\": " + number(registration.rmsPx)
           + ", \"accepted\": " + (registration.accepted ? "true" : "false")
           + (registration.accepted ? QByteArray() : ", \"reason\": " + string(registration.reason))
           + (registration.dropped.isEmpty() ? QByteArray() : ", \"dropped\": " + string(registration.dropped)) + '}';
}

QByteArray leftOutJson(const ReportLeftOut &leftOut)
{
    return "    {\"file\": " + string(leftOut.file) + ", \"reason\": " + string(leftOut.reason) + '}';
}

// format is called once per item and returns the entry already indented. Joining puts commas
// between entries only, as JSON allows none after the last; an empty list stays on one line.
template<typename Item, typename Format>
QByteArray list(const QList<Item> &items, Format format)
{
    if (items.isEmpty()) {
        return "[]";
    }
    QByteArrayList entries;
    for (const Item &item : items) {
        entries << format(item);
    }
    return "[\n" + entries.join(",\n") + "\n  ]";
}

} // namespace

QByteArray reportJson(const RunReport &report)
{
    QByteArray json = "{\n  \"output\": " + string(report.output) + ",\n";
    // An error takes the place of canvas, scale, model and projection, even if some of them were
    // filled in before the run failed.
    if (report.error.isEmpty()) {
        json += "  \"canvas\": " + pair(report.canvas) + ",\n";
        json += "  \"scale\": " + number(report.scale) + ",\n";
        if (report.model) {
            json += modelJson(*report.model);
        }
        if (report.projection) {
            json += projectionJson(*report.projection);
        }
    } else {
        json += "  \"error\": " + string(report.error) + ",\n";
    }
    // These are written for failed runs too, so the evidence gathered until then can be read. The
    // timings close the object and so carry no comma; a member added after them needs one put in.
    json += "  \"images\": " + list(report.images, imageJson) + ",\n";
    json += "  \"left_out\": " + list(report.leftOut, leftOutJson) + ",\n";
    json += "  \"registration\": " + list(report.registration, registrationJson) + ",\n";
    const ReportTimings &t = report.timingsMs;
    json += "  \"timings_ms\": {\"load\": " + number(t.load) + ", \"register\": " + number(t.registration)
            + ", \"scale\": " + number(t.scale) + ", \"gain\": " + number(t.gain) + ", \"blend\": " + number(t.blend)
            + ", \"save\": " + number(t.save) + "}\n}\n";
    return json;
}
