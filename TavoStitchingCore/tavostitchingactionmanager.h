#ifndef TAVOSTITCHINGACTIONMANAGER_H
#define TAVOSTITCHINGACTIONMANAGER_H

#include "tavostitchingcore_export.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QAction;
class QDomElement;

// The registry of the editor's actions, read once from an XML action file:
// one QAction per "Action" element directly under the root, found by guid or
// by name and switched on and off alone or in the fixed groups of
// getActionNames. The actions are children of the registry.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingActionManager : public QObject
{
    Q_OBJECT

public:
    // The first call creates the registry and loads path into it; a file that
    // cannot be read is reported in one "Critical Error" box ("Cannot open
    // file" or "Parsing error for file", with the path) and leaves the
    // registry empty. Only a regular file is opened; a directory, FIFO or
    // device is refused at once. Besides a malformed document, a file over
    // 64 MiB, one whose document type holds declarations, that nests deeper
    // than 256 elements, holds more than 200 000 elements, 200 000 comments,
    // processing instructions and text sections, 1 000 000 attributes, or an
    // element with more than 64 attributes counts as unreadable, and the box
    // names the bound. Without a QGuiApplication no action can be created and
    // the registry stays empty. Later calls return the same registry and
    // ignore path; one from another thread during the load waits for it, one
    // from the load's own message box gets the registry not yet filled.
    // Null only when the registry cannot be allocated.
    static TavoStitchingActionManager *getInstance(const QString &path);

    // Same as tr(); kept beside it for callers of the older Qt interface.
    static QString trUtf8(const char *sourceText, const char *disambiguation = nullptr, int n = -1);

    ~TavoStitchingActionManager() override;

    // The action registered under guid, or null.
    QAction *getAction(QString guid);
    // The action registered under name, or null.
    QAction *getActionByName(QString name);
    // The name under which guid's action is registered; a null string when no
    // action has this guid or a later action took over its name.
    QString getNameByGuid(QString guid);
    // The guid under which name's action is registered; a null string when no
    // action has this name or a later action took over its guid.
    QString getGuidByName(QString name);
    // Switches the action called name; false, changing nothing, when there is
    // none.
    bool setEnabled(QString name, bool enabled);
    // Switches every action named in group; names without an action are
    // passed over. Always true, also for an empty or unknown group.
    bool setEnabled(int group, bool enabled);
    // The names of group in list order; empty for a group outside 0 to 8.
    QStringList getActionNames(int group);
    // Disables groups 0 to 5, the state right after loading.
    void initActionStatus();

private:
    explicit TavoStitchingActionManager(QObject *parent = nullptr);

    void loadContext(const QString &path);
    void pareHostElement(const QDomElement &root);

    QHash<QString, QAction *> m_actionsByGuid;
    QHash<QString, QAction *> m_actionsByName;

    static TavoStitchingActionManager *instance;
};

#endif
