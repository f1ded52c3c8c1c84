// Fuzzes the tool's homography file parser with arbitrary bytes as the file.
// Besides not crashing: a refusal says why in one short printable line, and
// a homography that is accepted is finite and invertible, and its text form
// reads back to the same doubles.
#include "fuzzsupport.h"

#include <homographyfile.h>

#include <QString>

#include <cmath>

namespace {

// One line a terminal shows as it is: no control or format characters, no
// line or paragraph separators, and short enough to read.
bool oneShortPrintableLine(const QString &message)
{
    if (message.isEmpty() || message.size() > 400) {
        return false;
    }
    for (const char32_t c : message.toUcs4()) {
        if (!QChar::isPrint(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray contents(reinterpret_cast<const char *>(data), qsizetype(size));
    Homography homography;
    QString error;
    if (!parseHomographyFile(contents, homography, error) || !normaliseHomography(homography, error)) {
        TAVO_FUZZ_CHECK(oneShortPrintableLine(error), qPrintable(error));
        return 0;
    }
    for (const auto &row : homography.h) {
        for (const double value : row) {
            TAVO_FUZZ_CHECK(std::isfinite(value), "an accepted homography is finite");
        }
    }
    TAVO_FUZZ_CHECK(homography.toTransform().isInvertible(), "an accepted homography is invertible");

    Homography again;
    QString againError;
    TAVO_FUZZ_CHECK(parseHomographyFile(homography.toText(), again, againError), qPrintable(againError));
    for (int i = 0; i < 9; ++i) {
        TAVO_FUZZ_CHECK(again.h[i / 3][i % 3] == homography.h[i / 3][i % 3], "the text form reads back exactly");
    }
    return 0;
}
