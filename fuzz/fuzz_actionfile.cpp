// Fuzzes the action file loader with arbitrary bytes as the file. The
// registry loads once per instance; deleting it lets the next getInstance
// load the next input in the same process.
#include "fuzzsupport.h"

#include <tavostitchingactionmanager.h>

#include <QAction>
#include <QGuiApplication>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QTemporaryFile>
#include <QXmlStreamReader>

namespace {

QTemporaryFile *actionFile = nullptr;

// The "Action" elements directly under the root, counted by a reader of its
// own; null when the bytes are not a well-formed document.
int directActionChildren(const QByteArray &bytes, bool &wellFormed)
{
    QXmlStreamReader reader(bytes);
    reader.setNamespaceProcessing(false);
    int depth = 0;
    int count = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (++depth == 2 && reader.qualifiedName() == QLatin1String("Action")) {
                ++count;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    wellFormed = !reader.hasError();
    return count;
}

QSet<QString> namesDisabledAtLoad(TavoStitchingActionManager *registry)
{
    QSet<QString> names;
    for (int group = 0; group <= 5; ++group) {
        for (const QString &name : registry->getActionNames(group)) {
            names.insert(name);
        }
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // QAction needs a GUI application; without widgets the load reports its
    // problems on standard error instead of in a message box.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QGuiApplication(*argc, *argv);
    actionFile = new QTemporaryFile();
    TAVO_FUZZ_CHECK(actionFile->open(), "temporary action file");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    TAVO_FUZZ_CHECK(actionFile->resize(0) && actionFile->seek(0), "rewind the action file");
    TAVO_FUZZ_CHECK(actionFile->write(bytes) == bytes.size() && actionFile->flush(), "write the action file");

    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(actionFile->fileName());
    TAVO_FUZZ_CHECK(registry, "registry exists");
    TAVO_FUZZ_CHECK(TavoStitchingActionManager::getInstance(QString()) == registry, "later calls give the same registry");

    const QList<QAction *> actions = registry->findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly);
    bool wellFormed = false;
    const int elements = directActionChildren(bytes, wellFormed);
    // The loader may refuse a well-formed file (entity declarations, size
    // and depth bounds), but what it loads are exactly the root's "Action"
    // children.
    if (!actions.isEmpty()) {
        TAVO_FUZZ_CHECK(wellFormed, "actions from a document that is not well-formed");
        TAVO_FUZZ_CHECK(actions.size() == elements, "one action per direct Action child");
    }

    const QSet<QString> disabled = namesDisabledAtLoad(registry);
    for (QAction *action : actions) {
        const QString name = action->text();
        const QString guid = action->data().toString();
        QAction *byName = registry->getActionByName(name);
        QAction *byGuid = registry->getAction(guid);
        TAVO_FUZZ_CHECK(byName && byName->text() == name, "every action's name is registered");
        TAVO_FUZZ_CHECK(byGuid && byGuid->data().toString() == guid, "every action's guid is registered");
        // Only the action that holds a name of groups 0 to 5 is switched off;
        // an earlier one of the same name stays on.
        const bool off = byName == action && disabled.contains(name);
        TAVO_FUZZ_CHECK(action->isEnabled() == !off, "enabled state after loading");
        const QString nameOfGuid = registry->getNameByGuid(guid);
        if (!nameOfGuid.isNull()) {
            TAVO_FUZZ_CHECK(registry->getActionByName(nameOfGuid) == byGuid, "name by guid leads back");
        }
        const QString guidOfName = registry->getGuidByName(name);
        if (!guidOfName.isNull()) {
            TAVO_FUZZ_CHECK(registry->getAction(guidOfName) == byName, "guid by name leads back");
        }
    }

    QList<QPointer<QAction>> watched;
    for (QAction *action : actions) {
        watched.append(action);
    }
    delete registry;
    for (const QPointer<QAction> &action : watched) {
        TAVO_FUZZ_CHECK(action.isNull(), "actions die with the registry");
    }
    return 0;
}
