// A translator that answers with what it was asked, to show what reaches it.
#ifndef RECORDINGTRANSLATOR_H
#define RECORDINGTRANSLATOR_H

#include <QLatin1String>
#include <QString>
#include <QTranslator>

namespace TavoTest {

// Translates every text to "context|source|disambiguation|n".
class RecordingTranslator : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        return QStringLiteral("%1|%2|%3|%4")
            .arg(QLatin1String(context), QLatin1String(sourceText), QLatin1String(disambiguation))
            .arg(n);
    }
};

} // namespace TavoTest

#endif
