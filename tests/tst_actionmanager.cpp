/*
 * Tests the registry of QAction objects that TavoStitchingActionManager builds from an XML file:
 * loading, look-up by name and guid, and switching actions on and off singly or by group. A test
 * gets the registry from getInstance() with a fixture or a file it has just written, then compares
 * its answers with the name and group tables written out here. Load failures come up as modal
 * message boxes, which a MessageBoxCloser made before the load records and dismisses. The first
 * path given to getInstance() decides what the process holds, so the load tests need a process
 * without a registry. main() has a second role: with a special first argument it loads the
 * registry without a QApplication and prints the number of actions, which one test runs as a child
 * process.
 */
#include "messageboxcloser.h"
#include "recordingtranslator.h"

#include <tavostitchingactionmanager.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>

// Every slot loads the registry, which exists once per process: CTest runs
// each slot (and each row of the load tables) in a process of its own.

namespace {

// Turns this executable into the helper process of load_withoutWidgetApplication(). main() takes
// it only as the first of exactly three arguments; the other two are the kind of application and
// the path to load.
const char childSwitch[] = "--load-in-child";

// Builds the path without looking at the disk, so a test can also name a file that does not exist
// when it wants the open failure.
QString fixture(const QString &name)
{
    return QStringLiteral(TAVO_TEST_DATA_DIR "/actions/") + name;
}

// The groups as the editor knows them, in list order.
const QHash<int, QStringList> &groupTable()
{
    // The expected side of the group tests, written out independently of the registry. Group 6 has
    // no entry, so value(6) gives an empty list, as it does for numbers outside the table.
    // "Feather" stands twice in group 5, and getActionNames_table() expects both to come back.
    static const QHash<int, QStringList> table = {
        {0, {"Save", "Print", "Save As", "Open as a Layer", "Close Current Document", "Reload", "Save As PDF",
             "Save As EPS"}},
        {1, {"Undo", "Redo"}},
        {2, {"Copy", "Cut", "Delete", "Copy to file"}},
        {3, {"Clip", "Image Size", "Rotate 90 Degrees CW", "Rotate 90 Degrees CCW", "Rotate 180 Degrees",
             "Flip Canvas Horizontal", "Flip Canvas Vertical", "Image EXIF", "Image Attributes"}},
        {4, {"Magic Select Tool", "Rectangular Marquee Tool", "Polygonal Lasso Tool", "Lasso Tool",
             "Ellipse Select Tool", "Color Range", "Select All"}},
        {5, {"Inverse", "Feather", "Deselect", "Move Selection", "Feather"}},
        {7, {"Brush Tool", "Eraser Tool", "Pencil Tool", "Red Eye Tool", "Dodge Tool", "Burn Tool",
             "Blur Brush Tool", "Sharpen Brush Tool", "Smudge Tool", "Bucket Tool", "Repair Tool", "Clone Stamp"}},
        {8, {"Text Tool"}},
    };
    return table;
}

// Tells which actions must be off after a load or after initActionStatus(). Names are compared
// exactly, so "save" and "Undo " belong to no group and count as enabled although "Save" and
// "Undo" do not.
bool inDisabledGroup(const QString &name)
{
    for (int group = 0; group <= 5; ++group) {
        if (groupTable().value(group).contains(name)) {
            return true;
        }
    }
    return false;
}

// The direct "Action" children of actions.xml: every group name except the
// three that the file leaves out, and three names outside every group. Each
// guid is the name in braces.
QStringList actionsXmlNames()
{
    static const QSet<QString> leftOut = {"Print", "Redo", "Eraser Tool"};
    QStringList names;
    for (int group : {0, 1, 2, 3, 4, 5, 7, 8}) {
        for (const QString &name : groupTable().value(group)) {
            // The table holds 48 entries; without the three left out and the second "Feather" 44
            // remain, and the three names added below make 47. The size of this list is compared
            // with the number of actions loaded, so a repeated name here would break that check.
            if (!leftOut.contains(name) && !names.contains(name)) {
                names << name;
            }
        }
    }
    // Two of these differ from a group name only by case or by a trailing space. They stay enabled
    // after a load, which shows that a group matches whole names exactly.
    names << "Zoom In" << "save" << "Undo ";
    return names;
}

// The guid form of actions.xml and of the generated documents. Tests on duplicates.xml and
// othertag.xml spell their guids out, because those do not follow from the names.
QString guidOf(const QString &name)
{
    return QLatin1Char('{') + name + QLatin1Char('}');
}

QList<QAction *> registryActions(TavoStitchingActionManager *registry)
{
    // The null name matches children of whatever object name. Going through the children rather
    // than the look-ups also finds actions whose name or guid a later one has taken over. Children
    // are listed in the order they were added, which load_badInput() needs when it compares the
    // texts as a list.
    return registry->findChildren<QAction *>(QString(), Qt::FindDirectChildrenOnly);
}

// Takes a snapshot by name, so that a test can change the entries it expects to change and compare
// the whole. Each name must be known to the registry, since the pointer from getActionByName() is
// used without a check; the callers pass actionsXmlNames() with actions.xml loaded.
QHash<QString, bool> enabledStates(TavoStitchingActionManager *registry, const QStringList &names)
{
    QHash<QString, bool> states;
    for (const QString &name : names) {
        states.insert(name, registry->getActionByName(name)->isEnabled());
    }
    return states;
}

using TavoTest::MessageBoxCloser;
using TavoTest::ShownBox;

// The one message of a load: none when the file loads, the open failure when
// it cannot be opened, else the parse failure; a refusal by one of the
// loader's bounds names the bound after the quoted text.
QStringList expectedTexts(const QString &path, bool opens, bool parses, const QString &reason = QString())
{
    QString text;
    // opens is looked at first, so parses has no effect on the text for a file that cannot be
    // opened.
    if (!opens) {
        text = QStringLiteral("Cannot open file %1").arg(path);
    } else if (!parses) {
        text = QStringLiteral("Parsing error for file %1").arg(path);
    } else {
        return {};
    }
    // With opens true, parses false and the reason "it is larger than 64 MiB", the path a.xml
    // gives "Parsing error for file a.xml: it is larger than 64 MiB". An empty reason leaves the
    // text ending with the path.
    if (!reason.isEmpty()) {
        text += QStringLiteral(": ") + reason;
    }
    return {text};
}

// A failing QCOMPARE returns from this function alone and the calling test runs on, so a caller
// that goes on to rely on the outcome has to ask QTest::currentTestFailed() afterwards.
void verifyBoxes(const QList<ShownBox> &boxes, const QStringList &texts)
{
    // Comparing the sizes first also keeps texts.at(i) in range when more boxes came up than were
    // expected.
    QCOMPARE(boxes.size(), texts.size());
    for (int i = 0; i < boxes.size(); ++i) {
        QCOMPARE(boxes.at(i).title, QStringLiteral("Critical Error"));
        QCOMPARE(boxes.at(i).text, texts.at(i));
        QCOMPARE(boxes.at(i).icon, QMessageBox::Critical);
        QCOMPARE(boxes.at(i).buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
}

// A short write counts as failure. The QFile is closed when it goes out of scope, which flushes
// its buffer, so the loader can open the path as soon as this returns.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// How a row of load_badInput builds its input.
enum Input {
    FixtureFile, // argument: fixture name
    Bytes, // argument: the file's content
    MissingFile, // argument: file name inside an empty directory
    DirectoryPath,
    EndlessDevice,
    Fifo,
    LinkTo, // argument: "fifo" or "file", what the link names
    ResourcePath, // argument: a file among Qt's own resources
    LargeText, // 50 MB of character data between two actions
    OversizedFile, // one byte more than 64 MiB
    ManyElements, // 50 MB of empty sibling elements
    ElementCount, // argument: number of elements in all
    CommentCount, // argument: number of comments beside one action
    DeepNesting, // argument: number of nested levels
    WideElement, // argument: number of attributes on one action
    WideElementUtf16, // the same in UTF-16
    AttributesInAll, // argument: number of attributes, 64 per element
    AttributeDefaults, // argument: number of attribute defaults in the document type
    PrettyActions, // argument: number of actions, indented, a comment every ten
    EntityDocument, // argument: document with SECRET_FILE and SECRET_DTD in it
};

// Loads as the single action "Plain". Rows put it behind a prolog or an encoding declaration, so
// that what stands in front of it decides the outcome.
const QByteArray plainDocument = "<Actions><Action name=\"Plain\" guid=\"{Plain}\"/></Actions>";

QByteArray wideElement(int attributes)
{
    // name and guid are the first two attributes, so the loop starts at 2: an argument of 64 adds
    // a2 to a63 and gives exactly 64. The numbered names keep the attributes distinct, since XML
    // does not allow one twice on an element.
    QByteArray content = "<Actions><Action name=\"Wide\" guid=\"{Wide}\"";
    for (int i = 2; i < attributes; ++i) {
        content += " a" + QByteArray::number(i) + "=\"\"";
    }
    return content + "/></Actions>";
}

// Works for ASCII input only, where each byte becomes the low byte of a code unit whose high byte
// is zero: 'A' turns into 41 00. The leading FF FE tells a reader the byte order.
QByteArray utf16LittleEndianWithBom(const QByteArray &ascii)
{
    QByteArray content("\xff\xfe", 2);
    for (char c : ascii) {
        content += c;
        content += '\0';
    }
    return content;
}

QByteArray attributesInAll(int attributes)
{
    QByteArray content = "<Actions>";
    // Elements of at most 64 attributes keep within the bound for one element, so the bound on the
    // total is what gets tested. 1000001 makes 15625 full elements, which hold 1000000 attributes,
    // and one more element with a single attribute. The numbering starts again at a0 in each
    // element.
    for (int first = 0; first < attributes; first += 64) {
        content += "<e";
        for (int i = first; i < qMin(first + 64, attributes); ++i) {
            content += " a" + QByteArray::number(i - first) + "=\"\"";
        }
        content += "/>";
    }
    return content + "</Actions>";
}

// Declares default attributes for Action in the internal subset. A parser that applied them would
// add all of them to the one action, although its tag shows just two attributes.
QByteArray attributeDefaults(int defaults)
{
    QByteArray content = "<!DOCTYPE Actions [<!ATTLIST Action";
    for (int i = 0; i < defaults; ++i) {
        content += " x" + QByteArray::number(i) + " CDATA \"v\"";
    }
    return content + ">]>" + plainDocument;
}

// Used both for writing the document and for the list of names expected from it, so the two cannot
// drift apart.
QString prettyActionName(int i)
{
    return QStringLiteral("Action %1").arg(i);
}

// As an editor writes its file: one action a line, a comment before every
// tenth, all four attributes of the format.
QByteArray prettyActions(int actions)
{
    QByteArray content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Actions>\n";
    // Action 25 goes into "Menu 2" (25 / 10) with the key Ctrl+Shift+F1 (25 % 12). For 100000
    // actions this makes 100001 elements with the root, 400000 attributes and 10000 comments,
    // which stays inside the loader's bounds on each of these.
    for (int i = 0; i < actions; ++i) {
        if (i % 10 == 0) {
            content += "    <!-- menu " + QByteArray::number(i / 10) + " -->\n";
        }
        const QByteArray name = prettyActionName(i).toUtf8();
        content += "    <Action name=\"" + name + "\" guid=\"{" + name + "}\" inside=\"Menu " +
                   QByteArray::number(i / 10) + "\" shortcutkey=\"Ctrl+Shift+F" + QByteArray::number(i % 12) +
                   "\"/>\n";
    }
    return content + "</Actions>\n";
}

// Content of the two files that the entity rows refer to. If it turns up in the text or data of an
// action, the loader has followed an external reference.
const QByteArray secretMarker = "SECRET-CONTENT-0451";

} // namespace

// Qt Test calls a slot ending in _data first to fill the table, then its namesake once for each
// row. The setEnabled tests compute what they expect from the state they find, so their rows may
// share one process; the load tables need a new one for each row, because a second getInstance()
// does not load again.
class tst_ActionManager : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void getInstance_secondCallIgnoresPath();
    void getInstance_duringMessageBoxReturnsSameRegistry();
    void getInstance_afterDeleteLoadsAgain();

    void load_createsOneActionPerDirectChild();
    void load_rootTagIsNotChecked();
    void load_disablesGroupsZeroToFive();
    void load_unicode_data();
    void load_unicode();
    void load_badInput_data();
    void load_badInput();
    void load_withoutWidgetApplication_data();
    void load_withoutWidgetApplication();

    void lookup_byGuidAndName();
    void lookup_duplicateNames();
    void lookup_duplicateGuids();
    void lookup_missingAttributes();

    void getActionNames_table_data();
    void getActionNames_table();
    void setEnabled_byName_data();
    void setEnabled_byName();
    void setEnabled_byGroup_data();
    void setEnabled_byGroup();
    void initActionStatus_leavesGroupsSevenAndEight();

    void trUtf8_sameAsTr();
};

void tst_ActionManager::cleanup()
{
    // Qt Test calls this after each test function and each data row. A message box that is still
    // open is a top-level widget, so it is reported against the test that left it behind.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void tst_ActionManager::getInstance_secondCallIgnoresPath()
{
    // Made before the load because a modal message box holds up getInstance() until it is closed.
    // The closer's timer has to be running by then to find the box and click it away.
    MessageBoxCloser closer;
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("duplicates.xml"));
    QVERIFY(registry);
    QVERIFY(!registry->parent());
    // One of these paths can be loaded and the other does not exist. With a registry already
    // there, neither is read: no message box appears, and the names and guids of othertag.xml stay
    // unknown.
    QCOMPARE(TavoStitchingActionManager::getInstance(fixture("othertag.xml")), registry);
    QCOMPARE(TavoStitchingActionManager::getInstance(fixture("no-such-file.xml")), registry);
    QVERIFY(closer.boxes.isEmpty());
    QVERIFY(!registry->getActionByName("Other One"));
    QVERIFY(!registry->getAction("{other-two}"));
    // The six are the two called "Twin", "Left", "Right", one without a name and one without a
    // guid. Actions that a later one has replaced in a look-up still count, as they remain
    // children of the registry.
    QCOMPARE(registryActions(registry).size(), 6);
}

void tst_ActionManager::getInstance_duringMessageBoxReturnsSameRegistry()
{
    const QString missing = fixture("no-such-file.xml");
    QList<TavoStitchingActionManager *> seen;
    // Runs from the closer's timer while the message box of the outer getInstance() is still open.
    // The registry therefore has to be on record before the box is shown; otherwise this inner
    // call would start a load of its own.
    MessageBoxCloser closer([&seen] { seen << TavoStitchingActionManager::getInstance(fixture("actions.xml")); });
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(missing);
    QVERIFY(registry);
    verifyBoxes(closer.boxes, expectedTexts(missing, false, false));
    // verifyBoxes() cannot end this function when it fails, so the test stops here itself.
    if (QTest::currentTestFailed()) {
        return;
    }
    QCOMPARE(seen, QList<TavoStitchingActionManager *>({registry}));
    // The path given in the nested call was ignored as well: actions.xml would have brought 47
    // actions.
    QVERIFY(registryActions(registry).isEmpty());
}

void tst_ActionManager::getInstance_afterDeleteLoadsAgain()
{
    // The QPointers turn null when their objects are deleted, which lets the test see that the
    // action went away together with the registry that owns it.
    QPointer<TavoStitchingActionManager> first = TavoStitchingActionManager::getInstance(fixture("othertag.xml"));
    QVERIFY(first);
    QPointer<QAction> action = first->getActionByName("Other One");
    QVERIFY(action);
    delete first;
    QVERIFY(!action);

    // Deleting the registry has to clear the record of it as well. A getInstance() that kept the
    // old pointer would hand out a dead object instead of loading the new path.
    TavoStitchingActionManager *second = TavoStitchingActionManager::getInstance(fixture("duplicates.xml"));
    QVERIFY(second);
    QVERIFY(!second->getActionByName("Other One"));
    QVERIFY(second->getActionByName("Twin"));
}

void tst_ActionManager::load_createsOneActionPerDirectChild()
{
    MessageBoxCloser closer;
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("actions.xml"));
    QVERIFY(closer.boxes.isEmpty());

    const QStringList names = actionsXmlNames();
    const QList<QAction *> actions = registryActions(registry);
    QCOMPARE(actions.size(), names.size());
    QSet<QString> texts;
    for (QAction *action : actions) {
        texts.insert(action->text());
        QCOMPARE(action->parent(), registry);
        QCOMPARE(action->data().typeId(), QMetaType::QString);
        QCOMPARE(action->data().toString(), guidOf(action->text()));
        // Text and data are all that an action takes from the file; shortcut, check state and icon
        // stay at the defaults of a new QAction.
        QVERIFY(action->shortcuts().isEmpty());
        QVERIFY(!action->isCheckable());
        QVERIFY(action->icon().isNull());
    }
    // A set hides repeated texts, so this proves one action for each name only together with the
    // comparison of sizes above.
    QCOMPARE(texts, QSet<QString>(names.cbegin(), names.cend()));

    // Nested one level deeper, or with the tag in another case.
    for (const QString &ignored : {"Nested", "Lowercase Tag", "Uppercase Tag"}) {
        // Looked up by name and by guid, because an action could have been entered in one table
        // and not in the other.
        QVERIFY2(!registry->getActionByName(ignored), qPrintable(ignored));
        QVERIFY2(!registry->getAction(guidOf(ignored)), qPrintable(ignored));
    }
}

void tst_ActionManager::load_rootTagIsNotChecked()
{
    MessageBoxCloser closer;
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("othertag.xml"));
    QVERIFY(closer.boxes.isEmpty());
    QCOMPARE(registryActions(registry).size(), 2);
    QCOMPARE(registry->getAction("{other-one}"), registry->getActionByName("Other One"));
    QVERIFY(registry->getActionByName("Other Two"));
    // The name belongs to no group, so the disabling that follows a load leaves it alone.
    QVERIFY(registry->getActionByName("Other Two")->isEnabled());
}

void tst_ActionManager::load_disablesGroupsZeroToFive()
{
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("actions.xml"));
    for (const QString &name : actionsXmlNames()) {
        QAction *action = registry->getAction(guidOf(name));
        QVERIFY2(action, qPrintable(name));
        // Runs over all 47 names, so it covers the groups that are switched off, groups 7 and 8,
        // and the names outside every group.
        QVERIFY2(action->isEnabled() == !inDisabledGroup(name), qPrintable(name));
    }
    // Spot checks with fixed answers, which hold even if groupTable() and inDisabledGroup() were
    // changed together by mistake.
    QVERIFY(!registry->getAction("{Save}")->isEnabled());
    QVERIFY(registry->getAction("{Brush Tool}")->isEnabled());
    QVERIFY(registry->getAction("{Text Tool}")->isEnabled());
    QVERIFY(registry->getAction("{Zoom In}")->isEnabled());
    QVERIFY(registry->getAction("{save}")->isEnabled());
}

void tst_ActionManager::load_unicode_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("utf-8 file") << "unicode-utf8.xml";
    // Its code units hold 0x0D bytes (U+010D, U+0D1A), which a text-mode read
    // would drop.
    QTest::newRow("utf-16 file") << "unicode-utf16.xml";
}

void tst_ActionManager::load_unicode()
{
    QFETCH(QString, file);
    MessageBoxCloser closer;
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture(file));
    QVERIFY(closer.boxes.isEmpty());

    // Pairs of name and guid exactly as the registry must return them. Among them are characters
    // that take two UTF-16 units, right-to-left text, the same accented letter composed and
    // decomposed, markup characters, outer spaces and a line break.
    const QList<QPair<QString, QString>> expected = {
        {QString::fromUtf16(u"Gr\u00f6\u00dfe \u00e4ndern"), QString::fromUtf16(u"{\u00fc-\u00df-\u20ac}")},
        {QString::fromUtf16(u"\u753b\u50cf\u30b5\u30a4\u30ba"), QString::fromUtf16(u"{\u753b\u50cf}")},
        {QString::fromUtf16(u"\u05e9\u05de\u05d9\u05e8\u05d4"), QString::fromUtf16(u"{\u05e9\u05de\u05d9\u05e8\u05d4}")},
        {QString::fromUtf16(u"\U0001F3A8 Palette"), QString::fromUtf16(u"{\U0001D11E}")},
        {QString::fromUtf16(u"\U0001F600 grin"), "{grin}"},
        {QString::fromUtf16(u"\u00e9"), "{nfc}"},
        {QString::fromUtf16(u"e\u0301"), "{nfd}"},
        {QString::fromUtf16(u"\u010ce\u0161tina \u010d"), QString::fromUtf16(u"{\u010de\u0161tina}")},
        {QString::fromUtf16(u"\u0d1a\u0d3f\u0d24\u0d4d\u0d30\u0d02"),
         QString::fromUtf16(u"{\u0d1a\u0d3f\u0d24\u0d4d\u0d30\u0d02}")},
        {"a & b <c> \"d\"", "{escaped}"},
        {" padded ", " {padded} "},
        {"line\nbreak", "{line}"},
        {QString::fromUtf16(u"\u202eoverride"), "{bidi}"},
    };
    // Comparing the count makes sure that no two of the names or guids were merged and that the
    // fixture holds nothing the list lacks.
    QCOMPARE(registryActions(registry).size(), expected.size());
    for (const auto &[name, guid] : expected) {
        QAction *action = registry->getActionByName(name);
        QVERIFY2(action, qPrintable(name));
        QCOMPARE(action->text(), name);
        QCOMPARE(action->data().toString(), guid);
        // The four look-ups must agree with one another: guid to action, guid to name and name to
        // guid lead back to the pair that the action was found by.
        QCOMPARE(registry->getAction(guid), action);
        QCOMPARE(registry->getNameByGuid(guid), name);
        QCOMPARE(registry->getGuidByName(name), guid);
    }
    // Keys are compared exactly: no normalisation, no trimming.
    QVERIFY(registry->getActionByName(QString::fromUtf16(u"\u00e9")) !=
            registry->getActionByName(QString::fromUtf16(u"e\u0301")));
    // The loaded pair has its outer spaces, so the trimmed forms must find nothing.
    QVERIFY(!registry->getActionByName("padded"));
    QVERIFY(!registry->getAction("{padded}"));
}

void tst_ActionManager::load_badInput_data()
{
    // opens, parses and reason go to expectedTexts() and so decide which message box, if any, must
    // appear. names holds the texts of the loaded actions in document order and is empty wherever
    // the load fails.
    QTest::addColumn<int>("input");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("names");

    // The placeholder takes the kind of thing found at the path. Such a path counts as not opened,
    // so these rows expect the open failure with this reason behind it.
    const QString notRegular = QStringLiteral("it is %1, not a regular file");
    const QString declarations = QStringLiteral("its document type holds declarations");

    QTest::newRow("missing file") << int(MissingFile) << QByteArray("missing.xml") << false << false << QString()
                                  << QStringList();
    QTest::newRow("missing file with a non-ASCII path")
        << int(MissingFile) << QString::fromUtf16(u"fehlt-\u00c4-\u753b\u50cf.xml").toUtf8() << false << false
        << QString() << QStringList();
    QTest::newRow("directory") << int(DirectoryPath) << QByteArray() << false << false
                               << notRegular.arg("a directory") << QStringList();
    QTest::newRow("endless device") << int(EndlessDevice) << QByteArray() << false << false
                                    << notRegular.arg("a device") << QStringList();
    QTest::newRow("fifo") << int(Fifo) << QByteArray() << false << false << notRegular.arg("a FIFO")
                          << QStringList();
    QTest::newRow("link to a fifo") << int(LinkTo) << QByteArray("fifo") << false << false
                                    << notRegular.arg("a FIFO") << QStringList();
    // A link is judged by what it names: the same kind of link is refused above when it leads to a
    // FIFO.
    QTest::newRow("link to a file") << int(LinkTo) << QByteArray("file") << true << true << QString()
                                    << QStringList({"Plain"});
    // Opened through Qt, not as a native file: a picture, so no XML.
    QTest::newRow("qt resource") << int(ResourcePath) << QByteArray(":/qt-project.org/qmessagebox/images/qtlogo-64.png")
                                 << true << false << QStringLiteral("it is not valid UTF-8") << QStringList();
    // Without a reason the message must end with the path. That is the form for input that is no
    // well-formed XML, as against input that breaks one of the loader's own rules.
    QTest::newRow("empty file") << int(Bytes) << QByteArray() << true << false << QString() << QStringList();
    QTest::newRow("malformed xml") << int(FixtureFile) << QByteArray("malformed.xml") << true << false
                                   << QString() << QStringList();
    QTest::newRow("text only") << int(Bytes) << QByteArray("Save, Undo, Copy\n") << true << false << QString()
                               << QStringList();
    // The zero byte is added as a char, because a QByteArray made from a string literal ends at
    // the first zero byte.
    QTest::newRow("nul byte in an attribute")
        << int(Bytes) << (QByteArray("<Actions><Action name=\"a") + '\0' + "b\" guid=\"{g}\"/></Actions>") << true
        << false << QString() << QStringList();
    // Random bytes hold sequences that UTF-8 does not allow.
    QTest::newRow("binary junk") << int(Bytes) << QByteArray() << true << false
                                 << QStringLiteral("it is not valid UTF-8") << QStringList();
    // The bytes F6 and DF are the two non-ASCII letters of the name in Latin-1. The literal is
    // split before the "e", which is a hexadecimal digit and would otherwise be read as part of
    // the escape.
    QTest::newRow("declared latin-1")
        << int(Bytes)
        << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                      "<Actions><Action name=\"Gr\xf6\xdf" "e\" guid=\"{Gr\xf6\xdf" "e}\"/></Actions>")
        << true << true << QString() << QStringList(QString::fromUtf16(u"Gr\u00f6\u00dfe"));
    // The same bytes without a declaration. XML then means UTF-8, in which they are not valid.
    QTest::newRow("invalid utf-8")
        << int(Bytes) << QByteArray("<Actions><Action name=\"Gr\xf6\xdf" "e\" guid=\"{g}\"/></Actions>") << true
        << false << QStringLiteral("it is not valid UTF-8") << QStringList();
    QTest::newRow("unknown encoding")
        << int(Bytes) << QByteArray("<?xml version=\"1.0\" encoding=\"x-no-such-code\"?>" + plainDocument) << true
        << false << QStringLiteral("the encoding x-no-such-code is not supported") << QStringList();
    QTest::newRow("50 MB of text") << int(LargeText) << QByteArray() << true << true << QString()
                                   << QStringList({"Before", "After"});
    QTest::newRow("one byte over 64 MiB") << int(OversizedFile) << QByteArray() << true << false
                                          << QStringLiteral("it is larger than 64 MiB") << QStringList();
    QTest::newRow("50 MB of elements") << int(ManyElements) << QByteArray() << true << false
                                       << QStringLiteral("it holds more than 200000 elements") << QStringList();
    // This row and the next stand on either side of the bound: 200000 elements load and one more
    // is refused. The rows for comments and for attributes on one element are paired in the same
    // way.
    QTest::newRow("200000 elements") << int(ElementCount) << QByteArray("200000") << true << true << QString()
                                     << QStringList({"Before"});
    QTest::newRow("200001 elements") << int(ElementCount) << QByteArray("200001") << true << false
                                     << QStringLiteral("it holds more than 200000 elements") << QStringList();
    QTest::newRow("200000 comments") << int(CommentCount) << QByteArray("200000") << true << true << QString()
                                     << QStringList({"Before"});
    QTest::newRow("200001 comments")
        << int(CommentCount) << QByteArray("200001") << true << false
        << QStringLiteral("it holds more than 200000 comments, processing instructions and text sections")
        << QStringList();
    // All 100000 names in document order, since the test compares them as a list.
    QStringList pretty;
    for (int i = 0; i < 100000; ++i) {
        pretty << prettyActionName(i);
    }
    QTest::newRow("100000 actions, indented") << int(PrettyActions) << QByteArray("100000") << true << true
                                              << QString() << pretty;
    // With the root around them and the "Deep" action inside, the 200 menus make 202 levels, below
    // the bound of 256. "Top" alone is expected, because an action nested in a menu is no direct
    // child of the root.
    QTest::newRow("200 levels of nesting") << int(DeepNesting) << QByteArray("200") << true << true << QString()
                                           << QStringList({"Top"});
    QTest::newRow("100000 levels of nesting") << int(DeepNesting) << QByteArray("100000") << true << false
                                              << QStringLiteral("its elements nest deeper than 256 levels")
                                              << QStringList();
    QTest::newRow("64 attributes on one element") << int(WideElement) << QByteArray("64") << true << true
                                                  << QString() << QStringList({"Wide"});
    QTest::newRow("65 attributes on one element") << int(WideElement) << QByteArray("65") << true << false
                                                  << QStringLiteral("an element has more than 64 attributes")
                                                  << QStringList();
    QTest::newRow("99990 attributes on one element")
        << int(WideElement) << QByteArray("99990") << true << false
        << QStringLiteral("an element has more than 64 attributes") << QStringList();
    QTest::newRow("99990 attributes on one element in utf-16")
        << int(WideElementUtf16) << QByteArray("99990") << true << false
        << QStringLiteral("an element has more than 64 attributes") << QStringList();
    QTest::newRow("1000001 attributes in all") << int(AttributesInAll) << QByteArray("1000001") << true << false
                                               << QStringLiteral("it holds more than 1000000 attributes")
                                               << QStringList();
    // The reason expected is the declaration itself, not the number of attributes that would come
    // of it.
    QTest::newRow("99990 attribute defaults") << int(AttributeDefaults) << QByteArray("99990") << true << false
                                              << declarations << QStringList();
    QTest::newRow("billion laughs") << int(FixtureFile) << QByteArray("laughs.xml") << true << false
                                    << declarations << QStringList();
    // The loader does not weigh what an entity would expand to: a single short one is refused like
    // the nested ones.
    QTest::newRow("small internal entity")
        << int(Bytes)
        << QByteArray("<!DOCTYPE Actions [<!ENTITY n \"Save\">]>"
                      "<Actions><Action name=\"&n;\" guid=\"{n}\"/></Actions>")
        << true << false << declarations << QStringList();
    // There is no document type here, so the rule about declarations does not apply. The reference
    // itself makes the document malformed, and the message carries no reason.
    QTest::newRow("undeclared entity")
        << int(Bytes) << QByteArray("<Actions><Action name=\"&n;\" guid=\"{n}\"/></Actions>") << true << false
        << QString() << QStringList();
    // Refers to the entity from the content of an element, from a name and from a guid, so a
    // loader that expanded it in any of these places would take in the file's text.
    QTest::newRow("external entity as a file url")
        << int(EntityDocument)
        << QByteArray("<!DOCTYPE Actions [<!ENTITY secret SYSTEM \"file://SECRET_FILE\">]>"
                      "<Actions><Action name=\"Plain\" guid=\"{Plain}\">&secret;</Action>"
                      "<Action name=\"&secret;\" guid=\"&secret;\"/></Actions>")
        << true << false << declarations << QStringList();
    QTest::newRow("external entity as a path")
        << int(EntityDocument)
        << QByteArray("<!DOCTYPE Actions [<!ENTITY secret SYSTEM \"SECRET_FILE\">]>"
                      "<Actions><Action name=\"Plain\" guid=\"{Plain}\">&secret;</Action></Actions>")
        << true << false << declarations << QStringList();
    QTest::newRow("external parameter entity")
        << int(EntityDocument)
        << QByteArray("<!DOCTYPE Actions [<!ENTITY % secret SYSTEM \"SECRET_FILE\"> %secret;]>" + plainDocument)
        << true << false << declarations << QStringList();
    // A doctype without declarations is harmless; its external subset is
    // never fetched, and brackets or quotes in its identifiers end nothing.
    QTest::newRow("doctype without declarations")
        << int(Bytes) << QByteArray("<!DOCTYPE Actions>" + plainDocument) << true << true << QString()
        << QStringList({"Plain"});
    // The quoted identifier holds both brackets, a ">" and a single quote, and the ENTITY inside
    // the subset is commented out. A scan that took either at face value would find the wrong end
    // or report a declaration.
    QTest::newRow("doctype with an empty subset and a comment")
        << int(Bytes) << QByteArray("<!DOCTYPE Actions SYSTEM \"a[b]>'.dtd\" [ <!-- <!ENTITY x 'y'> --> ]>" +
                                    plainDocument)
        << true << true << QString() << QStringList({"Plain"});
    // The entity leak is declared in the external file and nowhere else. The document must load
    // without that file being read, so "Plain" appears and the marker does not.
    QTest::newRow("external document type")
        << int(EntityDocument)
        << QByteArray("<!DOCTYPE Actions SYSTEM \"file://SECRET_DTD\">"
                      "<Actions><Action name=\"Plain\" guid=\"{Plain}\">&leak;</Action></Actions>")
        << true << true << QString() << QStringList({"Plain"});
}

void tst_ActionManager::load_badInput()
{
    QFETCH(int, input);
    QFETCH(QByteArray, argument);
    QFETCH(bool, opens);
    QFETCH(bool, parses);
    QFETCH(QString, reason);
    QFETCH(QStringList, names);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString secretFile = dir.filePath("secret.txt");
    const QString secretDtd = dir.filePath("secret.dtd");
    // Both files are written for all rows, though only the EntityDocument rows refer to them.
    QVERIFY(writeFile(secretFile, secretMarker));
    QVERIFY(writeFile(secretDtd, "<!ENTITY leak \"" + secretMarker + "\">"));

    // The place for generated content. Some kinds of input point path elsewhere instead, and Fifo
    // and LinkTo create something other than a regular file here.
    QString path = dir.filePath("actions.xml");
    switch (input) {
    case FixtureFile:
        path = fixture(QString::fromUtf8(argument));
        break;
    case Bytes:
        if (QByteArray(QTest::currentDataTag()) == "binary junk") {
            // The table row holds no bytes; they are made here from a fixed seed, so each run sees
            // the same 64 KiB. fillRange() counts in 32-bit words, hence the size divided by 4,
            // which is 16384.
            QRandomGenerator generator(20240611);
            argument.resize(64 * 1024);
            generator.fillRange(reinterpret_cast<quint32 *>(argument.data()), argument.size() / 4);
        }
        QVERIFY(writeFile(path, argument));
        break;
    case MissingFile:
        // Nothing is created at this path, so the open has to fail.
        path = dir.filePath(QString::fromUtf8(argument));
        break;
    case DirectoryPath:
        path = dir.path();
        break;
    case EndlessDevice:
        // Reading from this device does not come to an end, so a loader that read up to the end of
        // the file would not return.
        path = QStringLiteral("/dev/zero");
        if (!QFile::exists(path)) {
            QSKIP("no endless device on this system");
        }
        break;
    case Fifo:
        // No process has the other end open. A loader that simply opened the FIFO for reading
        // would wait for a writer that does not come, so the row also shows that the load returns.
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        break;
    case LinkTo: {
        const QString target = dir.filePath("target");
        if (argument == "fifo") {
            QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
        } else {
            QVERIFY(writeFile(target, plainDocument));
        }
        QVERIFY(QFile::link(target, path));
        break;
    }
    case ResourcePath:
        path = QString::fromUtf8(argument);
        // The picture belongs to Qt, not to these tests, so the row is skipped when Qt does not
        // have it at this path.
        if (!QFile::exists(path)) {
            QSKIP("Qt's message box resources are missing");
        }
        break;
    case LargeText: {
        QByteArray content = "<Actions><Action name=\"Before\" guid=\"{Before}\"/><Padding>";
        // 50 MiB in one piece of text: below the bound on the file size, and one text section
        // however long it is. The action after it shows that parsing went on to the end.
        content += QByteArray(50 * 1024 * 1024, 'x');
        content += "</Padding><Action name=\"After\" guid=\"{After}\"/></Actions>";
        QVERIFY(writeFile(path, content));
        break;
    }
    case OversizedFile: {
        const QByteArray head = "<Actions><Action name=\"Before\" guid=\"{Before}\"/><Padding>";
        const QByteArray tail = "</Padding></Actions>";
        // Takes off the lengths of head and tail, so that the file has exactly 64 * 1024 * 1024 +
        // 1 = 67108865 bytes even if the markup around the padding is edited.
        const qsizetype padding = 64 * 1024 * 1024 + 1 - head.size() - tail.size();
        QVERIFY(writeFile(path, head + QByteArray(padding, 'x') + tail));
        break;
    }
    case ManyElements: {
        QByteArray content = "<Actions><Action name=\"Before\" guid=\"{Before}\"/>";
        // The tag is four bytes long, so this makes 13107200 elements in 50 MiB. The file stays
        // below the bound on its size, and the bound on elements is the one that must refuse it.
        content += QByteArray("<p/>").repeated(50 * 1024 * 1024 / 4);
        content += "</Actions>";
        QVERIFY(writeFile(path, content));
        break;
    }
    case ElementCount:
        // The root and the action are two of them.
        QVERIFY(writeFile(path, "<Actions><Action name=\"Before\" guid=\"{Before}\"/>" +
                                    QByteArray("<p/>").repeated(argument.toInt() - 2) + "</Actions>"));
        break;
    case CommentCount:
        // An empty comment takes seven bytes, and nothing stands between two of them, so no text
        // sections are added to the number that the row gives.
        QVERIFY(writeFile(path, "<Actions><Action name=\"Before\" guid=\"{Before}\"/>" +
                                    QByteArray("<!---->").repeated(argument.toInt()) + "</Actions>"));
        break;
    case DeepNesting: {
        const int levels = argument.toInt();
        QByteArray content = "<Actions><Action name=\"Top\" guid=\"{Top}\"/>";
        // "Deep" stands inside the innermost menu and must not become an action, while "Top"
        // before the menus must.
        content += QByteArray("<Menu>").repeated(levels) + "<Action name=\"Deep\" guid=\"{Deep}\"/>" +
                   QByteArray("</Menu>").repeated(levels);
        content += "</Actions>";
        QVERIFY(writeFile(path, content));
        break;
    }
    case WideElement:
        QVERIFY(writeFile(path, wideElement(argument.toInt())));
        break;
    case WideElementUtf16:
        // The same element as in the plain rows with two bytes for each character, so a check that
        // looked for single-byte markup in the raw file would miss the attributes.
        QVERIFY(writeFile(path, utf16LittleEndianWithBom(wideElement(argument.toInt()))));
        break;
    case AttributesInAll:
        QVERIFY(writeFile(path, attributesInAll(argument.toInt())));
        break;
    case AttributeDefaults:
        QVERIFY(writeFile(path, attributeDefaults(argument.toInt())));
        break;
    case PrettyActions:
        QVERIFY(writeFile(path, prettyActions(argument.toInt())));
        break;
    case EntityDocument:
        argument.replace("SECRET_FILE", QFile::encodeName(secretFile));
        argument.replace("SECRET_DTD", QFile::encodeName(secretDtd));
        QVERIFY(writeFile(path, argument));
        break;
    }

    MessageBoxCloser closer;
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(path);
    QVERIFY(registry);
    // Covers success too: when the row expects the file to load, the list of texts is empty and
    // any box at all is a failure.
    verifyBoxes(closer.boxes, expectedTexts(path, opens, parses, reason));
    if (QTest::currentTestFailed()) {
        return;
    }

    const QList<QAction *> actions = registryActions(registry);
    QStringList texts;
    for (QAction *action : actions) {
        texts << action->text();
        // Checked for all rows, and separately from the list of names, because the guid could
        // carry the marker as well.
        QVERIFY(!action->text().contains(QLatin1String(secretMarker)));
        QVERIFY(!action->data().toString().contains(QLatin1String(secretMarker)));
        QCOMPARE(registry->getAction(guidOf(action->text())), action);
    }
    QCOMPARE(texts, names);

    // Empty or not, the registry answers softly.
    QVERIFY(!registry->getAction("{Save}"));
    QVERIFY(!registry->getActionByName("Save"));
    QVERIFY(registry->getNameByGuid("{Save}").isNull());
    QVERIFY(registry->getGuidByName("Save").isNull());
    // Unknown names are reported with false, while a valid group gives true even though none of
    // these inputs holds an action of group 0. The names of a group do not depend on the file
    // either, so group 5 still lists its five entries.
    QVERIFY(!registry->setEnabled("Save", true));
    QVERIFY(registry->setEnabled(0, true));
    QCOMPARE(registry->getActionNames(5).size(), 5);
    registry->initActionStatus();
}

void tst_ActionManager::load_withoutWidgetApplication_data()
{
    // messages are the texts that the child must write to standard error, in order, and
    // actionCount is the number it must print.
    QTest::addColumn<QString>("application");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("actionCount");

    const QString missing = fixture("no-such-file.xml");
    const QString actions = fixture("actions.xml");
    QTest::newRow("missing file, core application")
        << "core" << missing << expectedTexts(missing, false, false) << 0;
    QTest::newRow("missing file, gui application") << "gui" << missing << expectedTexts(missing, false, false)
                                                   << 0;
    // A QAction cannot exist without a QGuiApplication.
    QTest::newRow("readable file, core application")
        << "core" << actions
        << QStringList(QStringLiteral("Cannot create the actions of file %1 without a GUI application").arg(actions))
        << 0;
    // With a QGuiApplication the actions can be created although no widgets are available, so all
    // 47 are expected and no message.
    QTest::newRow("readable file, gui application") << "gui" << actions << QStringList()
                                                    << int(actionsXmlNames().size());
}

void tst_ActionManager::load_withoutWidgetApplication()
{
    QFETCH(QString, application);
    QFETCH(QString, path);
    QFETCH(QStringList, messages);
    QFETCH(int, actionCount);

    // A child is needed because this process already has a QApplication, and Qt allows one
    // application object at a time.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Lets the child's QGuiApplication start on a machine without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {childSwitch, application, path});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
    // Compared as a whole, so anything else that the child printed to standard output would fail
    // here.
    QCOMPARE(output, QStringLiteral("actions %1\n").arg(actionCount));
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    // Each search begins behind the previous match, which makes the order of the messages count.
    // Other lines may stand between them on standard error; the count after the loop rules out
    // further critical errors.
    qsizetype from = 0;
    for (const QString &message : messages) {
        const qsizetype at = errors.indexOf(QStringLiteral("Critical Error: ") + message, from);
        QVERIFY2(at >= 0, qPrintable(errors));
        from = at + message.size();
    }
    QCOMPARE(errors.count(QStringLiteral("Critical Error")), messages.size());
}

void tst_ActionManager::lookup_byGuidAndName()
{
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("actions.xml"));
    for (const QString &name : actionsXmlNames()) {
        const QString guid = guidOf(name);
        QAction *action = registry->getAction(guid);
        QVERIFY2(action, qPrintable(name));
        QCOMPARE(registry->getActionByName(name), action);
        QCOMPARE(action->text(), name);
        QCOMPARE(action->data().toString(), guid);
        QCOMPARE(registry->getNameByGuid(guid), name);
        QCOMPARE(registry->getGuidByName(name), guid);
    }
    // Exact keys: another case, a missing or an extra space find nothing.
    QVERIFY(registry->getActionByName("save") != registry->getActionByName("Save"));
    QVERIFY(registry->getActionByName("Undo ") != registry->getActionByName("Undo"));
    // "Print" is a group name that the file lacks, and "Nested" is in the file but not directly
    // below the root; the others are near misses of existing names. The results must be null
    // strings, not merely empty ones.
    for (const QString &unknown : {"SAVE", "Save ", " Save", "Undo  ", "Print", "Nested", ""}) {
        QVERIFY2(!registry->getActionByName(unknown), qPrintable(unknown));
        QVERIFY2(registry->getGuidByName(unknown).isNull(), qPrintable(unknown));
    }
    for (const QString &unknown : {"{SAVE}", "Save", "{Print}", "{Nested}", ""}) {
        QVERIFY2(!registry->getAction(unknown), qPrintable(unknown));
        QVERIFY2(registry->getNameByGuid(unknown).isNull(), qPrintable(unknown));
    }
    // The null string finds nothing here because no action of this file has an empty name or guid.
    // In duplicates.xml it does find one, as lookup_missingAttributes() shows.
    QVERIFY(!registry->getAction(QString()));
    QVERIFY(!registry->getActionByName(QString()));
}

void tst_ActionManager::lookup_duplicateNames()
{
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("duplicates.xml"));
    QAction *first = registry->getAction("{twin-first}");
    QAction *second = registry->getAction("{twin-second}");
    QVERIFY(first);
    QVERIFY(second);
    QVERIFY(first != second);
    QCOMPARE(first->text(), QStringLiteral("Twin"));
    QCOMPARE(first->parent(), registry);
    // The later of two equal names wins. The first twin is still found by its guid and still owned
    // by the registry, but it has lost its name in the look-ups: its guid gives a null name, and
    // "Twin" leads to the second guid.
    QCOMPARE(registry->getActionByName("Twin"), second);
    QVERIFY(registry->getNameByGuid("{twin-first}").isNull());
    QCOMPARE(registry->getNameByGuid("{twin-second}"), QStringLiteral("Twin"));
    QCOMPARE(registry->getGuidByName("Twin"), QStringLiteral("{twin-second}"));
}

void tst_ActionManager::lookup_duplicateGuids()
{
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("duplicates.xml"));
    QAction *left = registry->getActionByName("Left");
    QAction *right = registry->getActionByName("Right");
    QVERIFY(left);
    QVERIFY(right);
    // The mirror image of equal names: the later action takes the guid. "Left" is still found by
    // name and keeps the guid in its data, yet getGuidByName() gives null for it, because that
    // guid now belongs to "Right".
    QCOMPARE(registry->getAction("{shared}"), right);
    QCOMPARE(left->data().toString(), QStringLiteral("{shared}"));
    QVERIFY(registry->getGuidByName("Left").isNull());
    QCOMPARE(registry->getGuidByName("Right"), QStringLiteral("{shared}"));
    QCOMPARE(registry->getNameByGuid("{shared}"), QStringLiteral("Right"));
}

void tst_ActionManager::lookup_missingAttributes()
{
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("duplicates.xml"));
    QAction *nameless = registry->getAction("{no-name}");
    QVERIFY(nameless);
    QVERIFY(nameless->text().isEmpty());
    // A missing attribute is stored as an empty key and can be looked up as such. An empty and a
    // null QString compare equal, so both find the action.
    QCOMPARE(registry->getActionByName(""), nameless);
    QCOMPARE(registry->getActionByName(QString()), nameless);
    QVERIFY(registry->getNameByGuid("{no-name}").isEmpty());
    QCOMPARE(registry->getGuidByName(""), QStringLiteral("{no-name}"));

    // The same for the guid: the empty guid leads to this action and back to its name.
    QAction *guidless = registry->getActionByName("No Guid");
    QVERIFY(guidless);
    QVERIFY(guidless->data().toString().isEmpty());
    QCOMPARE(registry->getAction(""), guidless);
    QCOMPARE(registry->getAction(QString()), guidless);
    QVERIFY(registry->getGuidByName("No Guid").isEmpty());
    QCOMPARE(registry->getNameByGuid(""), QStringLiteral("No Guid"));
}

void tst_ActionManager::getActionNames_table_data()
{
    QTest::addColumn<int>("group");
    QTest::addColumn<QStringList>("names");
    // Includes group 6, which exists as a number but has no names.
    for (int group = 0; group <= 8; ++group) {
        QTest::addRow("group %d", group) << group << groupTable().value(group);
    }
    QTest::newRow("group 9") << 9 << QStringList();
    QTest::newRow("group -1") << -1 << QStringList();
    // The extremes of int and the neighbours of the valid range must give an empty list like any
    // other unknown group.
    QTest::newRow("group INT_MIN") << INT_MIN << QStringList();
    QTest::newRow("group INT_MAX") << INT_MAX << QStringList();
}

void tst_ActionManager::getActionNames_table()
{
    QFETCH(int, group);
    QFETCH(QStringList, names);
    // othertag.xml holds just two actions, and neither belongs to a group, so the names returned
    // cannot come from the loaded file.
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("othertag.xml"));
    QCOMPARE(registry->getActionNames(group), names);
    if (group == 5) {
        QCOMPARE(names.size(), 5);
        QCOMPARE(names.at(1), QStringLiteral("Feather"));
        QCOMPARE(names.at(4), QStringLiteral("Feather"));
    } else if (group == 6) {
        QVERIFY(names.isEmpty());
    }
}

void tst_ActionManager::setEnabled_byName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("found");
    // "Save" is off after a load and "Zoom In" is on, so the first row of each pair changes the
    // state. Run in one process, the second row changes it back.
    QTest::newRow("group action on") << "Save" << true << true;
    QTest::newRow("group action off again") << "Save" << false << true;
    QTest::newRow("ungrouped action off") << "Zoom In" << false << true;
    QTest::newRow("ungrouped action on again") << "Zoom In" << true << true;
    QTest::newRow("trailing space is its own name") << "Undo " << false << true;
    QTest::newRow("group name left out of the file") << "Print" << true << false;
    QTest::newRow("nested action") << "Nested" << true << false;
    QTest::newRow("other case") << "SAVE" << true << false;
    QTest::newRow("empty name") << "" << false << false;
}

void tst_ActionManager::setEnabled_byName()
{
    QFETCH(QString, name);
    QFETCH(bool, enabled);
    QFETCH(bool, found);
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("actions.xml"));
    const QStringList names = actionsXmlNames();
    // The expectation starts from the states before the call and differs in at most one entry, so
    // a change to any other action shows up. For a name that is not found nothing may change at
    // all.
    QHash<QString, bool> expected = enabledStates(registry, names);
    if (found) {
        expected[name] = enabled;
    }
    QCOMPARE(registry->setEnabled(name, enabled), found);
    QCOMPARE(enabledStates(registry, names), expected);
}

void tst_ActionManager::setEnabled_byGroup_data()
{
    QTest::addColumn<int>("group");
    QTest::addColumn<bool>("enabled");
    // 6, 9 and -1 name no actions: the call must still return true and leave all states as they
    // were.
    for (int group : {5, 0, 1, 2, 3, 4, 6, 7, 8, 9, -1}) {
        QTest::addRow("group %d on", group) << group << true;
        QTest::addRow("group %d off", group) << group << false;
    }
    QTest::newRow("group 7 off again") << 7 << false;
    QTest::newRow("group 5 on again") << 5 << true;
}

void tst_ActionManager::setEnabled_byGroup()
{
    QFETCH(int, group);
    QFETCH(bool, enabled);
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("actions.xml"));
    const QStringList names = actionsXmlNames();
    QHash<QString, bool> expected = enabledStates(registry, names);
    for (const QString &name : groupTable().value(group)) {
        // Group names missing from the file, such as "Print", have to be passed over: operator[]
        // would add them to the hash, and it would no longer match the states read from the
        // registry.
        if (expected.contains(name)) {
            expected[name] = enabled;
        }
    }
    QVERIFY(registry->setEnabled(group, enabled));
    QCOMPARE(enabledStates(registry, names), expected);
}

void tst_ActionManager::initActionStatus_leavesGroupsSevenAndEight()
{
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(fixture("actions.xml"));
    const QStringList names = actionsXmlNames();
    for (int i = 0; i < names.size(); ++i) {
        // Every other action on, the rest off, so that "left as it was" shows.
        QVERIFY(registry->setEnabled(names.at(i), i % 2 == 0));
    }
    // Read back after the alternating pattern is set: entries with an even index are on and those
    // with an odd one off. Below, the expectation turns off the names of groups 0 to 5 and keeps
    // the pattern for the rest.
    QHash<QString, bool> expected = enabledStates(registry, names);
    for (const QString &name : names) {
        if (inDisabledGroup(name)) {
            expected[name] = false;
        }
    }
    registry->initActionStatus();
    QCOMPARE(enabledStates(registry, names), expected);
}

void tst_ActionManager::trUtf8_sameAsTr()
{
    TavoTest::RecordingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // The translator answers with its arguments, so this shows that class name, source text,
    // disambiguation and number all arrive unchanged.
    QCOMPARE(TavoStitchingActionManager::trUtf8("Open", "menu", 3),
             QStringLiteral("TavoStitchingActionManager|Open|menu|3"));
    // Compared while the translator is installed, so that a difference in the default arguments of
    // the two functions would show in the text.
    QCOMPARE(TavoStitchingActionManager::trUtf8("Open"), TavoStitchingActionManager::tr("Open"));
    QCOMPARE(TavoStitchingActionManager::trUtf8("Open", "menu"), TavoStitchingActionManager::tr("Open", "menu"));
    QVERIFY(QCoreApplication::removeTranslator(&translator));
    // With the translator removed, the source text itself comes back.
    QCOMPARE(TavoStitchingActionManager::trUtf8("Open"), QStringLiteral("Open"));
    // The class name is the context under which translations are looked up, so a renamed class
    // would lose its existing ones.
    QCOMPARE(QString(TavoStitchingActionManager::staticMetaObject.className()),
             QStringLiteral("TavoStitchingActionManager"));
}

// Loads the registry under a QCoreApplication or QGuiApplication and prints
// how many actions it holds; what the load reports goes to standard error.
static int loadInChild(const char *application, const char *path)
{
    // The application object keeps referring to argc and argv for as long as it lives, so they are
    // static. The name is an array because argv needs a writable char pointer, and the list ends
    // with a null pointer as in main().
    static int argc = 1;
    static char name[] = "tst_actionmanager";
    static char *argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    if (qstrcmp(application, "gui") == 0) {
        app.reset(new QGuiApplication(argc, argv));
    } else {
        app.reset(new QCoreApplication(argc, argv));
    }
    TavoStitchingActionManager *registry = TavoStitchingActionManager::getInstance(QString::fromLocal8Bit(path));
    if (!registry) {
        // The parent expects exit code 0, so a missing registry fails the test there.
        return 1;
    }
    std::printf("actions %d\n", int(registryActions(registry).size()));
    std::fflush(stdout);
    return 0;
}

int main(int argc, char *argv[])
{
    // Decided before the QApplication is created, since the child must run without one.
    if (argc == 4 && qstrcmp(argv[1], childSwitch) == 0) {
        return loadInChild(argv[2], argv[3]);
    }
    QApplication app(argc, argv);
    tst_ActionManager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_actionmanager.moc"
