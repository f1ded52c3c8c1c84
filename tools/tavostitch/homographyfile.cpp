/*
 * Reads a homography from text and supplies the matrix arithmetic around it. parseHomographyFile()
 * picks a reader by how the contents begin or by an OpenCV tag in them; each reader cuts out its
 * list of words and hands it to numbersToHomography(), which fills the matrix. Parsing checks only
 * form and count, so normaliseHomography() has to follow before the values are relied on as finite
 * and invertible.
 */
#include "homographyfile.h"

#include "messages.h"

#include <QList>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>

namespace {

// A run counts as one separator, so "1, 2" gives two words; the expression is built once and
// shared.
const QRegularExpression &separators()
{
    static const QRegularExpression expression(QStringLiteral("[\\s,]+"));
    return expression;
}

bool numbersToHomography(const QStringList &words, Homography &homography, QString &error)
{
    QList<double> values;
    for (const QString &word : words) {
        bool ok = false;
        const double value = word.toDouble(&ok);
        if (!ok) {
            error = QStringLiteral("'%1' is not a number").arg(excerpt(word));
            return false;
        }
        values.append(value);
    }
    if (values.size() != 9) {
        error = QStringLiteral("holds %1 numbers, not the nine of a 3 x 3 matrix").arg(values.size());
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        homography.h[i / 3][i % 3] = values[i];
    }
    return true;
}

// The first element whose type_id is opencv-matrix decides the result, whatever its name; a later
// one is not looked at.
bool parseOpenCvXml(const QByteArray &contents, Homography &homography, QString &error)
{
    QXmlStreamReader xml(contents);
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()
            || xml.attributes().value(QLatin1String("type_id")) != QLatin1String("opencv-matrix")) {
            continue;
        }
        const QString name = xml.name().toString();
        QString rows;
        QString cols;
        QString data;
        while (xml.readNextStartElement()) {
            // Reading the text also consumes the end tag, so the next readNextStartElement() finds
            // the sibling, and the loop ends with the matrix element.
            const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
            if (xml.name() == QLatin1String("rows")) {
                rows = text;
            } else if (xml.name() == QLatin1String("cols")) {
                cols = text;
            } else if (xml.name() == QLatin1String("data")) {
                data = text;
            }
        }
        // Damage inside the matrix also ends that loop, so it is checked before rows and cols,
        // which may be empty then.
        if (xml.hasError()) {
            break;
        }
        if (rows != QLatin1String("3") || cols != QLatin1String("3")) {
            error = QStringLiteral("matrix '%1' is %2 x %3, not 3 x 3")
                        .arg(excerpt(name), excerpt(rows), excerpt(cols));
            return false;
        }
        return numbersToHomography(data.split(separators(), Qt::SkipEmptyParts), homography, error);
    }
    if (xml.hasError()) {
        error = QStringLiteral("not well-formed XML: %1 at line %2")
                    .arg(excerpt(xml.errorString(), 120))
                    .arg(xml.lineNumber());
    } else {
        error = QStringLiteral("holds no opencv-matrix element");
    }
    return false;
}

// OpenCV writes a matrix node as
//   name: !!opencv-matrix
//      rows: 3
//      cols: 3
//      dt: d
//      data: [ h00, h01, ..., h22 ]
// with the data list wrapped over several lines; that is all this reads.
bool parseOpenCvYaml(const QString &text, Homography &homography, QString &error)
{
    const qsizetype tag = text.indexOf(QLatin1String("!!opencv-matrix"));
    if (tag < 0) {
        error = QStringLiteral("holds no !!opencv-matrix node");
        return false;
    }
    // Cut at the first tag, so that rows, cols or data of an earlier node cannot match.
    const QString node = text.mid(tag);
    const QRegularExpressionMatch rows = QRegularExpression(QStringLiteral("\\brows:\\s*(\\S+)")).match(node);
    const QRegularExpressionMatch cols = QRegularExpression(QStringLiteral("\\bcols:\\s*(\\S+)")).match(node);
    // The class [^\]] takes line breaks too, so a wrapped list is captured whole.
    const QRegularExpressionMatch data = QRegularExpression(QStringLiteral("\\bdata:\\s*\\[([^\\]]*)\\]")).match(node);
    if (!rows.hasMatch() || !cols.hasMatch() || !data.hasMatch()) {
        error = QStringLiteral("the !!opencv-matrix node lacks rows, cols or a [ ... ] data list");
        return false;
    }
    if (rows.captured(1) != QLatin1String("3") || cols.captured(1) != QLatin1String("3")) {
        error = QStringLiteral("the matrix is %1 x %2, not 3 x 3")
                    .arg(excerpt(rows.captured(1)), excerpt(cols.captured(1)));
        return false;
    }
    return numbersToHomography(data.captured(1).split(separators(), Qt::SkipEmptyParts), homography, error);
}

} // namespace

// Passed column by column, which makes the transpose: the shift h[0][2], h[1][2] lands in Qt's
// third row as dx and dy.
QTransform Homography::toTransform() const
{
    return QTransform(h[0][0], h[1][0], h[2][0], h[0][1], h[1][1], h[2][1], h[0][2], h[1][2], h[2][2]);
}

// The mapped x and y are divided by this, so a point where it is 0 has no finite image.
double Homography::weightAt(QPointF point) const
{
    return h[2][0] * point.x() + h[2][1] * point.y() + h[2][2];
}

// Adding dx times the bottom row turns X / w into (X + dx * w) / w = X / w + dx, so the shift is
// right for a projective matrix too. With a bottom row 0 0 1 only the last column changes.
Homography Homography::shifted(double dx, double dy) const
{
    Homography result = *this;
    for (int column = 0; column < 3; ++column) {
        result.h[0][column] += dx * h[2][column];
        result.h[1][column] += dy * h[2][column];
    }
    return result;
}

Homography Homography::after(const Homography &first) const
{
    Homography product;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            product.h[row][column] = h[row][0] * first.h[0][column] + h[row][1] * first.h[1][column]
                                     + h[row][2] * first.h[2][column];
        }
    }
    return product;
}

QByteArray Homography::toText() const
{
    QByteArray text;
    for (const auto &row : h) {
        text += QByteArray::number(row[0], 'g', 17) + ' ' + QByteArray::number(row[1], 'g', 17) + ' '
                + QByteArray::number(row[2], 'g', 17) + '\n';
    }
    return text;
}

bool parseHomographyNumbers(const QString &text, Homography &homography, QString &error)
{
    QStringList words;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // Split into lines first, so that a '#' hides only the rest of its own line.
        words += line.section(QLatin1Char('#'), 0, 0).split(separators(), Qt::SkipEmptyParts);
    }
    return numbersToHomography(words, homography, error);
}

bool parseHomographyFile(const QByteArray &contents, Homography &homography, QString &error)
{
    const QString text = QString::fromUtf8(contents);
    const QString start = text.trimmed();
    if (start.startsWith(QLatin1Char('<'))) {
        // The XML reader gets the raw bytes, so that it applies the encoding the file declares
        // itself.
        return parseOpenCvXml(contents, homography, error);
    }
    if (start.startsWith(QLatin1String("%YAML")) || text.contains(QLatin1String("!!opencv-matrix"))) {
        return parseOpenCvYaml(text, homography, error);
    }
    return parseHomographyNumbers(text, homography, error);
}

// The division is done in place, so a failure after it leaves the scaled values in homography.
bool normaliseHomography(Homography &homography, QString &error)
{
    double(&h)[3][3] = homography.h;
    const auto allFinite = [&] {
        return std::all_of(&h[0][0], &h[0][0] + 9, [](double value) { return std::isfinite(value); });
    };
    if (!allFinite()) {
        error = QStringLiteral("holds a number that is not finite");
        return false;
    }
    // The matrix is defined up to scale; h22 = 1 is the usual form and keeps
    // the projective weight positive near the origin.
    if (h[2][2] != 0.0) {
        // Dividing by a negative h22 flips every sign, which maps points as before because x, y
        // and w flip together.
        const double scale = h[2][2];
        for (auto &row : h) {
            for (double &value : row) {
                value /= scale;
            }
        }
    }
    // Each number finite, a ratio not: 1e308 over 1e-308.
    if (!allFinite()) {
        error = QStringLiteral("holds a number that is not finite once divided by h22");
        return false;
    }
    const double determinant = h[0][0] * (h[1][1] * h[2][2] - h[1][2] * h[2][1])
                               - h[0][1] * (h[1][0] * h[2][2] - h[1][2] * h[2][0])
                               + h[0][2] * (h[1][0] * h[2][1] - h[1][1] * h[2][0]);
    // The determinant is measured against the lengths of the rows
    // (Hadamard's bound), so that no row's scale decides. The translation
    // column is left out of the first two rows: a shift leaves the
    // determinant as it is, and a far one (1 0 2e6 0 1 2e6 0 0 1, determinant
    // 1) would otherwise pass for a singular matrix.
    const double bound = std::hypot(h[0][0], h[0][1]) * std::hypot(h[1][0], h[1][1])
                         * std::sqrt(h[2][0] * h[2][0] + h[2][1] * h[2][1] + h[2][2] * h[2][2]);
    if (!std::isfinite(determinant) || !std::isfinite(bound)) {
        error = QStringLiteral("holds numbers so large that its determinant is not finite");
        return false;
    }
    // The test is on a ratio: diag(1e-3, 1e-3, 1) has determinant 1e-6 and bound 1e-6, ratio 1,
    // and passes it, while rows 1 2 0, 2 4 0, 0 0 1 give determinant 0. A row of zeros makes both
    // sides 0, and 0 > 0 refuses it too.
    if (!(std::abs(determinant) > 1e-12 * bound)
        || !homography.toTransform().isInvertible()) {
        error = QStringLiteral("is singular (determinant %1)").arg(determinant, 0, 'g', 6);
        return false;
    }
    return true;
}
