/*
 * Fixes the behaviour of the manager's ordered list of context pointers and of its one current
 * context. Contexts are added by pointer and selected by index; an accepted selection emits
 * contextChanged, while additions, removals and refused selections stay silent. Most tests fill
 * the list, attach a QSignalSpy and then check the current pointer, the signal count and the entry
 * positions after each step. The literal indices count from an empty list, so a test's additions
 * must come first and in the order shown. Two further tests look at the meta-object and at
 * translation.
 */
#include "recordingtranslator.h"

#include <tavostitchingcontext.h>
#include <tavostitchingcontextmanager.h>

#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <climits>

// The manager exists once per process and keeps its list between slots:
// CTest runs each slot, and each row, in a process of its own, so that every
// slot starts from a fresh manager.
class tst_ContextManager : public QObject
{
    Q_OBJECT

private slots:
    void getInstance_freshManager();
    void getInstance_afterDeleteGivesFreshManager();
    void metaObject_oneProtectedSignal();

    void setCurrentContext_emitsOnEveryCall();
    void setCurrentContext_nullEntryRefused();
    void setCurrentContext_outsideTheListRefused_data();
    void setCurrentContext_outsideTheListRefused();

    void addContext_doubleEntries();
    void removeContext_currentClearsWithoutSignal();
    void removeContext_firstOfDoubleEntry();
    void removeContext_earlierShiftsIndices();
    void removeContext_absentPointerChangesNothing();

    void trUtf8_sameAsTr();
};

void tst_ContextManager::getInstance_freshManager()
{
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    QVERIFY(manager);
    QCOMPARE(TavoStitchingContextManager::getInstance(), manager);
    QVERIFY(!manager->parent());
    QVERIFY(!manager->getCurrentContext());

    TavoStitchingContext context;
    QCOMPARE(manager->indexOfContext(&context), -1);
    // Null gives -1 here because the list does not hold it, not because null is special: once a
    // null entry has been added, the same lookup finds its position.
    QCOMPARE(manager->indexOfContext(nullptr), -1);
    // A lookup must not adopt the context it is asked about.
    QVERIFY(!context.parent());
}

void tst_ContextManager::getInstance_afterDeleteGivesFreshManager()
{
    TavoStitchingContext a;
    // The watch turns null if the context is destroyed. The context lives on the stack, so a
    // manager that deleted its entries would be freeing memory it does not own.
    QPointer<TavoStitchingContext> watch(&a);
    TavoStitchingContextManager *first = TavoStitchingContextManager::getInstance();
    first->addContext(&a);
    first->setCurrentContext(0);
    delete first;
    QVERIFY(watch);

    // The new pointer is not compared with the old one, because the allocator may hand out the
    // same address again. Freshness is judged by state instead: nothing is current and a is no
    // longer listed.
    TavoStitchingContextManager *second = TavoStitchingContextManager::getInstance();
    QVERIFY(second);
    QCOMPARE(TavoStitchingContextManager::getInstance(), second);
    QVERIFY(!second->getCurrentContext());
    QCOMPARE(second->indexOfContext(&a), -1);
}

void tst_ContextManager::metaObject_oneProtectedSignal()
{
    const QMetaObject &meta = TavoStitchingContextManager::staticMetaObject;
    QCOMPARE(QString(meta.className()), QStringLiteral("TavoStitchingContextManager"));
    QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
    // Subtracting the offset leaves out what QObject contributes. A further signal, slot or
    // invokable method on the manager would raise the count above 1 and fail here.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 1);
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 0);
    const QMetaMethod signal = meta.method(meta.methodOffset());
    QCOMPARE(signal.methodSignature(), QByteArray("contextChanged()"));
    QCOMPARE(signal.methodType(), QMetaMethod::Signal);

    const QMetaObject &context = TavoStitchingContext::staticMetaObject;
    QCOMPARE(QString(context.className()), QStringLiteral("TavoStitchingContext"));
    QCOMPARE(context.methodCount() - context.methodOffset(), 0);

    // Method 0 invoked through the meta-object system is the signal itself.
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);
    // Invoking the signal directly reaches the spy at once but selects nothing, so the current
    // context stays null. The empty argument list shows that receivers have to ask the manager for
    // the context.
    QVERIFY(signal.invoke(manager, Qt::DirectConnection));
    QCOMPARE(spy.count(), 1);
    QVERIFY(spy.at(0).isEmpty());
    QVERIFY(!manager->getCurrentContext());
}

void tst_ContextManager::setCurrentContext_emitsOnEveryCall()
{
    TavoStitchingContext a;
    TavoStitchingContext b;
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);
    manager->addContext(&a);
    manager->addContext(&b);
    // Adding contexts neither selects one nor signals, even for the first entry.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(manager->indexOfContext(&a), 0);
    QCOMPARE(manager->indexOfContext(&b), 1);

    // Receivers read the new context when the signal reaches them.
    QList<TavoStitchingContext *> seen;
    // The lambda runs inside setCurrentContext, so it sees the state at the moment of emission. If
    // the signal went out before the pointer was stored, the list would read null, b, b instead of
    // b, b, a.
    connect(manager, &TavoStitchingContextManager::contextChanged, this,
            [&seen, manager] { seen << manager->getCurrentContext(); });

    manager->setCurrentContext(1);
    QCOMPARE(manager->getCurrentContext(), &b);
    QCOMPARE(spy.count(), 1);
    // Selecting the index that is already current still signals; there is no check for an
    // unchanged context.
    manager->setCurrentContext(1);
    QCOMPARE(manager->getCurrentContext(), &b);
    QCOMPARE(spy.count(), 2);
    manager->setCurrentContext(0);
    QCOMPARE(manager->getCurrentContext(), &a);
    QCOMPARE(spy.count(), 3);
    QCOMPARE(seen, QList<TavoStitchingContext *>({&b, &b, &a}));
}

// A null entry can be added and looked up but not selected. The test tries this first with nothing
// current and then with a current, to tell a refusal from a selection that clears.
void tst_ContextManager::setCurrentContext_nullEntryRefused()
{
    TavoStitchingContext a;
    TavoStitchingContext b;
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    manager->addContext(&a);
    manager->addContext(&b);
    manager->addContext(nullptr);
    QCOMPARE(manager->indexOfContext(nullptr), 2);

    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);
    manager->setCurrentContext(2);
    QVERIFY(!manager->getCurrentContext());
    QCOMPARE(spy.count(), 0);

    manager->setCurrentContext(0);
    QCOMPARE(spy.count(), 1);
    manager->setCurrentContext(2);
    // The refusal leaves the earlier selection in place and sends no signal, just as an index
    // outside the list does.
    QCOMPARE(manager->getCurrentContext(), &a);
    QCOMPARE(spy.count(), 1);
}

// The count column says how many contexts are added before the index is tried. The rows sit on
// both edges of the range and at the limits of int, where a check written as index + 1 > size
// would overflow.
void tst_ContextManager::setCurrentContext_outsideTheListRefused_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("index");
    QTest::newRow("empty list, index 0") << 0 << 0;
    QTest::newRow("empty list, index -1") << 0 << -1;
    QTest::newRow("index -1") << 2 << -1;
    QTest::newRow("index equal to the size") << 2 << 2;
    QTest::newRow("index past the size") << 2 << 3;
    QTest::newRow("INT_MIN") << 2 << INT_MIN;
    QTest::newRow("INT_MAX") << 2 << INT_MAX;
}

void tst_ContextManager::setCurrentContext_outsideTheListRefused()
{
    QFETCH(int, count);
    QFETCH(int, index);
    TavoStitchingContext a;
    TavoStitchingContext b;
    // Holds two contexts, so a count above 2 in the data table would read past its end.
    TavoStitchingContext *contexts[] = {&a, &b};
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    for (int i = 0; i < count; ++i) {
        manager->addContext(contexts[i]);
    }
    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);

    manager->setCurrentContext(index);
    QVERIFY(!manager->getCurrentContext());
    QCOMPARE(spy.count(), 0);

    // Repeats the refusal with a selection to lose. For a count of 2, index 1 selects b, and the
    // refused index must leave b current with the signal count still at 1. An empty list offers
    // nothing to select, so its rows skip this part.
    if (count > 0) {
        manager->setCurrentContext(count - 1);
        QCOMPARE(spy.count(), 1);
        manager->setCurrentContext(index);
        QCOMPARE(manager->getCurrentContext(), contexts[count - 1]);
        QCOMPARE(spy.count(), 1);
    }
    // Refused selections must not have altered the list.
    for (int i = 0; i < count; ++i) {
        QCOMPARE(manager->indexOfContext(contexts[i]), i);
    }
}

// The same context may be listed twice. Lookup reports the first position, while selection by
// index reaches either entry: with a, b, a, both index 0 and index 2 give a.
void tst_ContextManager::addContext_doubleEntries()
{
    TavoStitchingContext a;
    TavoStitchingContext b;
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    manager->addContext(&a);
    manager->addContext(&b);
    manager->addContext(&a);
    QCOMPARE(manager->indexOfContext(&a), 0);
    QCOMPARE(manager->indexOfContext(&b), 1);

    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);
    manager->setCurrentContext(2);
    QCOMPARE(manager->getCurrentContext(), &a);
    QCOMPARE(spy.count(), 1);

    // Removing one a leaves the other; the list is then b, a.
    manager->removeContext(&a);
    // The entry removed is the first match: b moves from 1 to 0 and the remaining a from 2 to 1.
    // Had the last one gone, a would still be found at 0.
    QCOMPARE(manager->indexOfContext(&b), 0);
    QCOMPARE(manager->indexOfContext(&a), 1);
    manager->setCurrentContext(1);
    QCOMPARE(manager->getCurrentContext(), &a);
    QCOMPARE(spy.count(), 2);
}

void tst_ContextManager::removeContext_currentClearsWithoutSignal()
{
    TavoStitchingContext a;
    // Heap-allocated and watched, so that a removal that deleted the context would show as a null
    // pointer at the end. It stays the test's to delete.
    QPointer<TavoStitchingContext> b(new TavoStitchingContext);
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    manager->addContext(&a);
    manager->addContext(b);
    manager->setCurrentContext(1);
    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);

    manager->removeContext(b);
    QVERIFY(!manager->getCurrentContext());
    // The current context disappears without a signal, so code that caches it must ask the manager
    // again after a removal.
    QCOMPARE(spy.count(), 0);
    QCOMPARE(manager->indexOfContext(&a), 0);
    QCOMPARE(manager->indexOfContext(b), -1);
    // Index 1 is past the end now.
    manager->setCurrentContext(1);
    QVERIFY(!manager->getCurrentContext());
    QCOMPARE(spy.count(), 0);

    QVERIFY(b);
    delete b.data();
}

void tst_ContextManager::removeContext_firstOfDoubleEntry()
{
    TavoStitchingContext a;
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    manager->addContext(&a);
    manager->addContext(&a);
    manager->setCurrentContext(1);
    QCOMPARE(manager->getCurrentContext(), &a);
    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);

    manager->removeContext(&a);
    QCOMPARE(manager->indexOfContext(&a), 0);
    // Clearing goes by pointer, not by position: a is still listed at index 0, yet nothing is
    // current once one of its entries has been removed.
    QVERIFY(!manager->getCurrentContext());
    QCOMPARE(spy.count(), 0);

    manager->removeContext(&a);
    QCOMPARE(manager->indexOfContext(&a), -1);
    manager->setCurrentContext(0);
    QVERIFY(!manager->getCurrentContext());
    QCOMPARE(spy.count(), 0);
}

// The selection follows the context, not its index. The list b, a, c with index 1 selected becomes
// a, c, and a stays current although index 1 now belongs to c.
void tst_ContextManager::removeContext_earlierShiftsIndices()
{
    TavoStitchingContext a;
    TavoStitchingContext b;
    TavoStitchingContext c;
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    manager->addContext(&b);
    manager->addContext(&a);
    manager->addContext(&c);
    manager->setCurrentContext(1);
    QCOMPARE(manager->getCurrentContext(), &a);
    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);

    manager->removeContext(&b);
    QCOMPARE(manager->indexOfContext(&a), 0);
    QCOMPARE(manager->indexOfContext(&c), 1);
    QCOMPARE(manager->getCurrentContext(), &a);
    QCOMPARE(spy.count(), 0);

    // The index is resolved against the shortened list, so callers must not keep an index across a
    // removal.
    manager->setCurrentContext(1);
    QCOMPARE(manager->getCurrentContext(), &c);
    QCOMPARE(spy.count(), 1);
}

// Removing an unlisted context or null must not shift entries, clear the selection or signal. The
// null call also shows that null is not taken as a wildcard for the current context.
void tst_ContextManager::removeContext_absentPointerChangesNothing()
{
    TavoStitchingContext a;
    TavoStitchingContext b;
    TavoStitchingContext absent;
    TavoStitchingContextManager *manager = TavoStitchingContextManager::getInstance();
    manager->addContext(&a);
    manager->addContext(&b);
    manager->setCurrentContext(0);
    QSignalSpy spy(manager, &TavoStitchingContextManager::contextChanged);

    manager->removeContext(&absent);
    manager->removeContext(nullptr);
    QCOMPARE(manager->indexOfContext(&a), 0);
    QCOMPARE(manager->indexOfContext(&b), 1);
    QCOMPARE(manager->getCurrentContext(), &a);
    QCOMPARE(spy.count(), 0);
}

void tst_ContextManager::trUtf8_sameAsTr()
{
    TavoTest::RecordingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // The recording translator returns the lookup it was asked for, joined by bars, so the result
    // shows that class name, source text, disambiguation and number all arrive unchanged.
    QCOMPARE(TavoStitchingContextManager::trUtf8("Current", "context", 2),
             QStringLiteral("TavoStitchingContextManager|Current|context|2"));
    QCOMPARE(TavoStitchingContext::trUtf8("Current", "context", 2),
             QStringLiteral("TavoStitchingContext|Current|context|2"));
    QCOMPARE(TavoStitchingContextManager::trUtf8("Current"), TavoStitchingContextManager::tr("Current"));
    QCOMPARE(TavoStitchingContext::trUtf8("Current"), TavoStitchingContext::tr("Current"));
    QVERIFY(QCoreApplication::removeTranslator(&translator));
    // Without a translator the source text comes back as it is.
    QCOMPARE(TavoStitchingContext::trUtf8("Current"), QStringLiteral("Current"));
}

// Creates a QCoreApplication, which installing a translator needs, but no GUI application.
QTEST_GUILESS_MAIN(tst_ContextManager)

#include "tst_contextmanager.moc"
