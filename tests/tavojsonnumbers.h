// The numbers of a JSON text as written, and whether each is in its
// shortest form; for the tests and fuzz targets of what the tool writes.
#ifndef TAVOJSONNUMBERS_H
#define TAVOJSONNUMBERS_H

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>

#include <cmath>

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

// Whether no text with fewer characters than token reads back to its
// value: neither the scientific form with the fewest significant digits that
// does nor the fixed form with the fewest decimals that does is shorter.
inline bool isShortestNumber(const QByteArray &token)
{
    const double value = token.toDouble();
    // The same double: -0 is not 0.
    const auto readsBack = [value](const QByteArray &text) {
        const double read = text.toDouble();
        return read == value && std::signbit(read) == std::signbit(value);
    };
    qsizetype shortest = token.size();
    for (int digits = 1; digits <= 17; ++digits) {
        const QByteArray text = QByteArray::number(value, 'e', digits - 1);
        if (readsBack(text)) {
            shortest = qMin(shortest, text.size());
            break;
        }
    }
    for (int decimals = 0; decimals <= 30; ++decimals) {
        const QByteArray text = QByteArray::number(value, 'f', decimals);
        if (readsBack(text)) {
            shortest = qMin(shortest, text.size());
            break;
        }
    }
    return token.size() == shortest;
}

} // namespace TavoTest

#endif
