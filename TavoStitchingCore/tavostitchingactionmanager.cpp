/*
 * Builds one QAction for each accepted element of an XML file and keeps it in two hashes, one
 * keyed by guid and one by name. The first getInstance creates the object and runs loadContext,
 * which reads the document, hands its root to pareHostElement and finally sets the starting states
 * through initActionStatus. Lookups and switching then work on the hashes alone, and the file is
 * not read again while the object lives. Group switching turns a number into a fixed list of names
 * and goes through the switch by name, so a group touches just those actions that the file
 * supplied.
 */
#include "tavostitchingactionmanager.h"

#include "services/tavostitchingactionfile.h"
#include "services/tavostitchingmessage.h"

#include <QAction>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNode>
#include <QGuiApplication>
#include <QMutex>
#include <QVariant>

#include <new>

namespace {

// QAction needs a QGuiApplication; building one without it crashes.
bool haveGuiApplication()
{
    // The cast also rejects a plain QCoreApplication, and it yields null when no application
    // object exists at all.
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
}

QString criticalErrorTitle()
{
    return QObject::tr("Critical Error");
}

// Guards instance. Held through the load: a call from another thread waits
// for the loaded registry, while a call from the load's own message boxes,
// on the same thread, gets the registry being filled.
QRecursiveMutex instanceMutex;

} // namespace

TavoStitchingActionManager *TavoStitchingActionManager::instance = nullptr;

TavoStitchingActionManager::TavoStitchingActionManager(QObject *parent)
    : QObject(parent)
{
}

TavoStitchingActionManager::~TavoStitchingActionManager()
{
    // Should the editor delete the registry, the next getInstance must not
    // hand out the dead object.
    QMutexLocker locker(&instanceMutex);
    // The object dies with its child actions, so pointers handed out earlier dangle from here on.
    // With the pointer cleared, the next getInstance builds a new registry from the path it is
    // given.
    if (instance == this) {
        instance = nullptr;
    }
}

TavoStitchingActionManager *TavoStitchingActionManager::getInstance(const QString &path)
{
    QMutexLocker locker(&instanceMutex);
    if (!instance) {
        // Published before loading: the message boxes of the load run an
        // event loop, and a getInstance from there must not load again.
        instance = new (std::nothrow) TavoStitchingActionManager(nullptr);
        // After a failed allocation the pointer stays null, so a later call tries again with its
        // own path.
        if (instance) {
            instance->loadContext(path);
        }
    }
    return instance;
}

QString TavoStitchingActionManager::trUtf8(const char *sourceText, const char *disambiguation, int n)
{
    return tr(sourceText, disambiguation, n);
}

void TavoStitchingActionManager::loadContext(const QString &path)
{
    QDomDocument document;
    QString refusal;
    if (!TavoStitchingActionFile::read(path, document, refusal)) {
        // There is no return after the refusal: a document without a root skips the action step
        // below, and the initial states are still applied.
        TavoStitchingMessage::showCritical(criticalErrorTitle(), refusal);
    }

    const QDomElement root = document.documentElement();
    if (!root.isNull()) {
        if (haveGuiApplication()) {
            pareHostElement(root);
        } else {
            TavoStitchingMessage::showCritical(
                criticalErrorTitle(),
                QObject::tr("Cannot create the actions of file %1 without a GUI application").arg(path));
        }
    }

    initActionStatus();
}

void TavoStitchingActionManager::pareHostElement(const QDomElement &root)
{
    // Only the root's own children are actions; nothing deeper is visited.
    for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
        // Comments, text and other non-element nodes convert to a null element and are passed
        // over. The tag comparison is case-sensitive, so "action" is skipped too.
        const QDomElement element = node.toElement();
        if (element.isNull() || element.tagName() != QLatin1String("Action")) {
            continue;
        }
        const QString name = element.attribute(QStringLiteral("name"), QString());
        const QString guid = element.attribute(QStringLiteral("guid"), QString());

        auto *action = new (std::nothrow) QAction(name, this);
        if (!action) {
            continue;
        }
        action->setData(QVariant(guid));
        action->setEnabled(true);

        // A repeated key replaces the earlier entry in that hash only; the earlier action remains
        // a child of the registry and can still be found by its other key. A missing attribute is
        // stored under the empty string, so actions without a guid compete for one entry.
        m_actionsByGuid.insert(guid, action);
        m_actionsByName.insert(name, action);
    }
}

QAction *TavoStitchingActionManager::getAction(QString guid)
{
    return m_actionsByGuid.value(guid, nullptr);
}

QAction *TavoStitchingActionManager::getActionByName(QString name)
{
    return m_actionsByName.value(name, nullptr);
}

QString TavoStitchingActionManager::getNameByGuid(QString guid)
{
    QAction *action = m_actionsByGuid.value(guid, nullptr);
    if (!action) {
        return QString();
    }
    // The hash is searched by pointer, which takes linear time but detects a name that was taken
    // over. With (name A, guid 1) followed by (name A, guid 2), A leads to the second action: guid
    // 1 gives a null string and guid 2 gives A.
    for (auto it = m_actionsByName.cbegin(); it != m_actionsByName.cend(); ++it) {
        if (it.value() == action) {
            return it.key();
        }
    }
    return QString();
}

QString TavoStitchingActionManager::getGuidByName(QString name)
{
    QAction *action = m_actionsByName.value(name, nullptr);
    if (!action) {
        return QString();
    }
    // The mirror image of getNameByGuid: with (A, 1) followed by (B, 1), guid 1 leads to B's
    // action, so A gives a null string.
    for (auto it = m_actionsByGuid.cbegin(); it != m_actionsByGuid.cend(); ++it) {
        if (it.value() == action) {
            return it.key();
        }
    }
    return QString();
}

bool TavoStitchingActionManager::setEnabled(QString name, bool enabled)
{
    QAction *action = m_actionsByName.value(name, nullptr);
    if (!action) {
        return false;
    }
    action->setEnabled(enabled);
    return true;
}

bool TavoStitchingActionManager::setEnabled(int group, bool enabled)
{
    const QStringList names = getActionNames(group);
    for (const QString &name : names) {
        // The result is dropped on purpose of the group rule: a name that the file did not define
        // must not stop the rest of the list.
        setEnabled(name, enabled);
    }
    return true;
}

QStringList TavoStitchingActionManager::getActionNames(int group)
{
    // These strings must match the file's name attributes exactly, including case and spaces,
    // since they serve as hash keys. Number 6 has no list and falls to the default.
    switch (group) {
    case 0:
        return {QStringLiteral("Save"), QStringLiteral("Print"), QStringLiteral("Save As"),
                QStringLiteral("Open as a Layer"), QStringLiteral("Close Current Document"),
                QStringLiteral("Reload"), QStringLiteral("Save As PDF"), QStringLiteral("Save As EPS")};
    case 1:
        return {QStringLiteral("Undo"), QStringLiteral("Redo")};
    case 2:
        return {QStringLiteral("Copy"), QStringLiteral("Cut"), QStringLiteral("Delete"),
                QStringLiteral("Copy to file")};
    case 3:
        return {QStringLiteral("Clip"), QStringLiteral("Image Size"), QStringLiteral("Rotate 90 Degrees CW"),
                QStringLiteral("Rotate 90 Degrees CCW"), QStringLiteral("Rotate 180 Degrees"),
                QStringLiteral("Flip Canvas Horizontal"), QStringLiteral("Flip Canvas Vertical"),
                QStringLiteral("Image EXIF"), QStringLiteral("Image Attributes")};
    case 4:
        return {QStringLiteral("Magic Select Tool"), QStringLiteral("Rectangular Marquee Tool"),
                QStringLiteral("Polygonal Lasso Tool"), QStringLiteral("Lasso Tool"),
                QStringLiteral("Ellipse Select Tool"), QStringLiteral("Color Range"), QStringLiteral("Select All")};
    case 5:
        // "Feather" stands twice; switching it twice does no harm.
        return {QStringLiteral("Inverse"), QStringLiteral("Feather"), QStringLiteral("Deselect"),
                QStringLiteral("Move Selection"), QStringLiteral("Feather")};
    case 7:
        return {QStringLiteral("Brush Tool"), QStringLiteral("Eraser Tool"), QStringLiteral("Pencil Tool"),
                QStringLiteral("Red Eye Tool"), QStringLiteral("Dodge Tool"), QStringLiteral("Burn Tool"),
                QStringLiteral("Blur Brush Tool"), QStringLiteral("Sharpen Brush Tool"),
                QStringLiteral("Smudge Tool"), QStringLiteral("Bucket Tool"), QStringLiteral("Repair Tool"),
                QStringLiteral("Clone Stamp")};
    case 8:
        return {QStringLiteral("Text Tool")};
    default:
        return {};
    }
}

void TavoStitchingActionManager::initActionStatus()
{
    // Actions start enabled in pareHostElement, so those of groups 7 and 8, and those in no group,
    // stay enabled after this loop.
    for (int group = 0; group <= 5; ++group) {
        setEnabled(group, false);
    }
}
