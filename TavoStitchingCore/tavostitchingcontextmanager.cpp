/*
 * Keeps the list of contexts and a pointer to the current one, behind a single instance created on
 * first use. Contexts are added first and then selected by their index in the list; a successful
 * selection emits contextChanged. The manager stores bare pointers and deletes no context, so a
 * context must be removed before it is destroyed.
 */
#include "tavostitchingcontextmanager.h"

#include "tavostitchingcontext.h"

#include <QMutex>

#include <new>

TavoStitchingContextManager *TavoStitchingContextManager::m_instance = nullptr;

namespace {

// Guards m_instance: the first calls may come from several threads at once.
QMutex instanceMutex;

} // namespace

TavoStitchingContextManager::TavoStitchingContextManager(QObject *parent)
    : QObject(parent)
    , m_currentContext(nullptr)
{
}

TavoStitchingContextManager::~TavoStitchingContextManager()
{
    // Should the editor delete the manager, the next getInstance must not
    // hand out the dead object.
    QMutexLocker locker(&instanceMutex);
    if (m_instance == this) {
        m_instance = nullptr;
    }
}

TavoStitchingContextManager *TavoStitchingContextManager::getInstance()
{
    QMutexLocker locker(&instanceMutex);
    if (!m_instance) {
        // When memory runs out this leaves null, which the caller receives; the next call tries
        // again.
        m_instance = new (std::nothrow) TavoStitchingContextManager(nullptr);
    }
    return m_instance;
}

QString TavoStitchingContextManager::trUtf8(const char *sourceText, const char *disambiguation, int n)
{
    return tr(sourceText, disambiguation, n);
}

void TavoStitchingContextManager::addContext(TavoStitchingContext *context)
{
    m_contexts.append(context);
}

void TavoStitchingContextManager::removeContext(TavoStitchingContext *context)
{
    // Takes out the first match only. Later contexts move down one index, and clearing the current
    // one emits no signal.
    m_contexts.removeOne(context);
    if (m_currentContext == context) {
        m_currentContext = nullptr;
    }
}

// Returns -1 for a context not in the list, an index that setCurrentContext ignores.
int TavoStitchingContextManager::indexOfContext(TavoStitchingContext *context)
{
    return m_contexts.indexOf(context);
}

void TavoStitchingContextManager::setCurrentContext(int index)
{
    if (index < 0 || index >= m_contexts.size()) {
        return;
    }
    TavoStitchingContext *context = m_contexts.at(index);
    if (!context) {
        return;
    }
    m_currentContext = context;
    emit contextChanged();
}

TavoStitchingContext *TavoStitchingContextManager::getCurrentContext()
{
    return m_currentContext;
}
