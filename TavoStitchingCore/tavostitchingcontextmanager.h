#ifndef TAVOSTITCHINGCONTEXTMANAGER_H
#define TAVOSTITCHINGCONTEXTMANAGER_H

#include "tavostitchingcore_export.h"

#include <QObject>
#include <QVector>

class TavoStitchingContext;

// The editor's list of stitching contexts with a current one. The manager
// neither creates nor owns nor deletes contexts; a context must be removed
// before the editor destroys it.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingContextManager : public QObject
{
    Q_OBJECT

public:
    // The first call creates the manager without a parent; every call
    // returns it. Null only when the manager cannot be allocated.
    static TavoStitchingContextManager *getInstance();

    // Same as tr(); kept beside it for callers of the older Qt interface.
    static QString trUtf8(const char *sourceText, const char *disambiguation = nullptr, int n = -1);

    // Deletes no context.
    ~TavoStitchingContextManager() override;

    // Appends context, also a null pointer or one already in the list.
    void addContext(TavoStitchingContext *context);
    // Removes the first occurrence of context, if any; the current context
    // becomes null when it is context, found or not. Emits nothing.
    void removeContext(TavoStitchingContext *context);
    // The index of the first occurrence of context, or -1.
    int indexOfContext(TavoStitchingContext *context);
    // Makes the entry at index current and emits contextChanged(), also when
    // it already was current. A null entry or an index outside the list
    // changes nothing and emits nothing.
    void setCurrentContext(int index);
    // The current context, or null.
    TavoStitchingContext *getCurrentContext();

signals:
    void contextChanged();

private:
    explicit TavoStitchingContextManager(QObject *parent);

    QVector<TavoStitchingContext *> m_contexts;
    TavoStitchingContext *m_currentContext;

    static TavoStitchingContextManager *m_instance;
};

#endif
