// The numbers of a JSON text as written, and whether each is in its
// shortest form; for the tests and fuzz targets of what the tool writes.
#ifndef TAVOJSONNUMBERS_H
#define TAVOJSONNUMBERS_H

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>

namespace TavoTest {

// The number tokens of JSON text, in order; what stands in strings is skipped.
inline QByteArrayList jsonNumbers(const QByteArray &json)
{
    QByteArrayList tokens;
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (inString) {
            i += c == '\\';
            inString = c != '"';
        } else if (c == '"') {
            inString = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const qsizetype start = i;
            while (i + 1 < json.size() && QByteArrayView("0123456789.eE+-").contains(json.at(i + 1))) {
                ++i;
            }
            tokens << json.mid(start, i - start + 1);
        }
    }
    return tokens;
}

// Whether no number with fewer significant digits than token reads back to
// its value: the nearest one with a digit less does not.
inline bool isShortestNumber(const QByteArray &token)
{
    const QByteArray lower = token.toLower();
    QByteArray digits = lower.left(lower.contains('e') ? lower.indexOf('e') : lower.size());
    digits.replace("-", "").replace(".", "");
    while (digits.startsWith('0')) {
        digits.remove(0, 1);
    }
    while (digits.endsWith('0')) {
        digits.chop(1);
    }
    const double value = token.toDouble();
    return digits.size() <= 1 || QByteArray::number(value, 'g', int(digits.size()) - 1).toDouble() != value;
}

} // namespace TavoTest

#endif
