#include "TestRegistry.h"

#include "platform/linux/DesktopApplications.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

using namespace pelio::platform;
using namespace Qt::StringLiterals;

namespace {

// Set only in the process DesktopApplicationsInAFreshProcessTests starts, whose data folders are temporary.
constexpr char ownFoldersVariable[] = "PELIO_DESKTOP_APPLICATIONS_OWN_FOLDERS";

QString userApplications() {
    return qEnvironmentVariable("XDG_DATA_HOME") + u"/applications"_s;
}
QString systemApplications() {
    return qEnvironmentVariable("XDG_DATA_DIRS") + u"/applications"_s;
}

// Written whole under its final name at once, as package managers install entries.
bool install(const QString& folder, const QString& file, const QByteArray& lines) {
    if (!QDir().mkpath(QFileInfo(folder + u'/' + file).path()))
        return false;
    QSaveFile entry(folder + u'/' + file);
    return entry.open(QIODevice::WriteOnly) && entry.write("[Desktop Entry]\n" + lines) >= 0 &&
           entry.commit();
}

// An application entry whose program ("true") is on the PATH, as GLib requires of an installed one.
QByteArray application(const QByteArray& name, const QByteArray& windowClass, const QByteArray& more = {}) {
    QByteArray lines = "Type=Application\nExec=true %U\n";
    if (!name.isEmpty())
        lines += "Name=" + name + '\n';
    if (!windowClass.isEmpty())
        lines += "StartupWMClass=" + windowClass + '\n';
    return lines + more;
}

QString described(const std::optional<DesktopApplication>& found) {
    if (!found)
        return u"none"_s;
    return found->id + u" \""_s + found->name + u'"' + (found->isTerminal ? u" terminal"_s : QString());
}

// Sets one variable of the environment for a scope. GLib reads the language variables again whenever their
// value changes.
class ScopedVariable {
public:
    explicit ScopedVariable(const QString& assignment) {
        if (assignment.isEmpty())
            return;
        m_name = assignment.section(u'=', 0, 0).toUtf8();
        m_had = qEnvironmentVariableIsSet(m_name.constData());
        m_old = qgetenv(m_name.constData());
        qputenv(m_name.constData(), assignment.section(u'=', 1).toUtf8());
    }
    ~ScopedVariable() {
        if (m_name.isEmpty())
            return;
        if (m_had)
            qputenv(m_name.constData(), m_old);
        else
            qunsetenv(m_name.constData());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    QByteArray m_name, m_old;
    bool m_had = false;
};

} // namespace

// The applications GLib's index knows, looked up by desktop id and by window class, against real entries
// in the temporary data folders this process was started with.
class DesktopApplicationLookups : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(qEnvironmentVariable(ownFoldersVariable) == u"1"_s,
                 "runs in the process DesktopApplicationsInAFreshProcessTests starts with its own data folders");
        const QString user = userApplications(), system = systemApplications();
        QVERIFY(install(user, u"org.pelio.Writer.desktop"_s,
                        application("Writer", "PelioWriter", "Name[de]=Schreiber\nCategories=Office;\n")));
        // The writer's link handler names the same window class but stays out of menus.
        QVERIFY(install(user, u"org.pelio.LinkHandler.desktop"_s,
                        application("Writer link handler", "PelioWriter", "NoDisplay=true\n")));
        QVERIFY(install(user, u"org.pelio.Console.desktop"_s,
                        application("Console", "pelio-console", "Categories=System;TerminalEmulator;\n")));
        QVERIFY(install(user, u"org.pelio.Settings.desktop"_s,
                        application("Settings panel", "PelioSettings", "NoDisplay=true\n")));
        QVERIFY(install(user, u"org.pelio.Removed.desktop"_s,
                        application("Removed", "PelioRemoved", "Hidden=true\n")));
        QVERIFY(install(user, u"org.pelio.Nameless.desktop"_s, application({}, "PelioNameless")));
        QVERIFY(install(user, u"org.pelio.Uninstalled.desktop"_s,
                        "Type=Application\nName=Uninstalled\nExec=pelio-no-such-program\n"
                        "StartupWMClass=PelioUninstalled\n"));
        QVERIFY(install(user, u"org.pelio.Broken.desktop"_s,
                        application("Broken", "PelioBroken", "this line is neither a key nor a group\n")));
        QVERIFY(install(user, u"pelio/Viewer.desktop"_s, application("Viewer", "PelioViewer")));
        QVERIFY(install(user, u"org.pelio.Sketch.desktop"_s, application("Sketch", "PelioShared")));
        QVERIFY(install(system, u"org.pelio.Draw.desktop"_s, application("Draw", "PelioShared")));
        // The user's own copies replace the system's entries of the same id, a Hidden one by nothing.
        QVERIFY(install(user, u"org.pelio.Shadowed.desktop"_s, application("Shadowed", {}, "Hidden=true\n")));
        QVERIFY(install(system, u"org.pelio.Shadowed.desktop"_s, application("Shadowed", "PelioShadowed")));
        QVERIFY(install(user, u"org.pelio.Overridden.desktop"_s, application("Overridden here", {})));
        QVERIFY(install(system, u"org.pelio.Overridden.desktop"_s,
                        application("Overridden by the system", "PelioOverridden")));
    }

    void lookup_data() {
        QTest::addColumn<bool>("byId");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        const auto id = [](const char* row, const QString& key, const QString& language,
                           const QString& expected) {
            QTest::newRow(row) << true << key << language << expected;
        };
        const auto windowClass = [](const char* row, const QString& key, const QString& language,
                                    const QString& expected) {
            QTest::newRow(row) << false << key << language << expected;
        };
        id("id", u"org.pelio.Writer"_s, {}, u"org.pelio.Writer \"Writer\""_s);
        id("id, LANGUAGE=de", u"org.pelio.Writer"_s, u"LANGUAGE=de"_s, u"org.pelio.Writer \"Schreiber\""_s);
        id("id, LC_MESSAGES=de_DE.UTF-8", u"org.pelio.Writer"_s, u"LC_MESSAGES=de_DE.UTF-8"_s,
           u"org.pelio.Writer \"Schreiber\""_s);
        id("id, LANGUAGE=fr without a French name", u"org.pelio.Writer"_s, u"LANGUAGE=fr"_s,
           u"org.pelio.Writer \"Writer\""_s);
        windowClass("class: the entry in menus before its NoDisplay handler", u"PelioWriter"_s, {},
                    u"org.pelio.Writer \"Writer\""_s);
        windowClass("class, LANGUAGE=de", u"PelioWriter"_s, u"LANGUAGE=de"_s,
                    u"org.pelio.Writer \"Schreiber\""_s);
        windowClass("class is matched exactly", u"pelioWriter"_s, {}, u"none"_s);
        id("terminal by id", u"org.pelio.Console"_s, {}, u"org.pelio.Console \"Console\" terminal"_s);
        windowClass("terminal by class", u"pelio-console"_s, {}, u"org.pelio.Console \"Console\" terminal"_s);
        id("NoDisplay by id", u"org.pelio.Settings"_s, {}, u"org.pelio.Settings \"Settings panel\""_s);
        windowClass("NoDisplay by class", u"PelioSettings"_s, {}, u"org.pelio.Settings \"Settings panel\""_s);
        id("Hidden by id", u"org.pelio.Removed"_s, {}, u"none"_s);
        windowClass("Hidden by class", u"PelioRemoved"_s, {}, u"none"_s);
        id("hidden user copy hides the system's, by id", u"org.pelio.Shadowed"_s, {}, u"none"_s);
        windowClass("hidden user copy hides the system's, by class", u"PelioShadowed"_s, {}, u"none"_s);
        id("user copy replaces the system's, by id", u"org.pelio.Overridden"_s, {},
           u"org.pelio.Overridden \"Overridden here\""_s);
        windowClass("the class of a replaced system entry", u"PelioOverridden"_s, {}, u"none"_s);
        windowClass("a class two entries name: the user's folder first", u"PelioShared"_s, {},
                    u"org.pelio.Sketch \"Sketch\""_s);
        id("malformed by id", u"org.pelio.Broken"_s, {}, u"none"_s);
        windowClass("malformed by class", u"PelioBroken"_s, {}, u"none"_s);
        id("program not installed, by id", u"org.pelio.Uninstalled"_s, {}, u"none"_s);
        windowClass("program not installed, by class", u"PelioUninstalled"_s, {}, u"none"_s);
        id("in a subfolder, by id", u"pelio-Viewer"_s, {}, u"pelio-Viewer \"Viewer\""_s);
        windowClass("in a subfolder, by class", u"PelioViewer"_s, {}, u"pelio-Viewer \"Viewer\""_s);
        // GLib would call it "Unnamed"; no name lets the caller name it by its window.
        id("without a Name", u"org.pelio.Nameless"_s, {}, u"org.pelio.Nameless \"\""_s);
        id("unknown id", u"org.pelio.Unknown"_s, {}, u"none"_s);
        windowClass("unknown class", u"PelioUnknown"_s, {}, u"none"_s);
        id("empty id", QString(), {}, u"none"_s);
        windowClass("empty class", QString(), {}, u"none"_s);
    }

    void lookup() {
        QFETCH(bool, byId);
        QFETCH(QString, key);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        const ScopedVariable setLanguage(language);
        // Names are remembered in the language of their first lookup: a fresh index for each row.
        DesktopApplications applications;
        const auto found = byId ? applications.withId(key) : applications.withWindowClass(key);
        QCOMPARE(described(found), expected);
        // The remembered answer is the same.
        QCOMPARE(described(byId ? applications.withId(key) : applications.withWindowClass(key)), expected);
    }

    // Entries installed, edited and removed after the first lookups are seen by the next ones, by id and by
    // window class. This process runs without GLib's event loop (QT_NO_GLIB): the reports of change arrive
    // all the same.
    void followsInstalledApplications() {
        DesktopApplications applications;
        const QString id = u"org.pelio.Late"_s, windowClass = u"PelioLate"_s;
        QCOMPARE(described(applications.withId(id)), u"none"_s);
        QCOMPARE(described(applications.withWindowClass(windowClass)), u"none"_s);

        QVERIFY(install(userApplications(), id + u".desktop"_s, application("Late", "PelioLate")));
        QTRY_COMPARE(described(applications.withId(id)), u"org.pelio.Late \"Late\""_s);
        QTRY_COMPARE(described(applications.withWindowClass(windowClass)), u"org.pelio.Late \"Late\""_s);

        // Edited in place: another name, and now a terminal.
        QFile entry(userApplications() + u'/' + id + u".desktop"_s);
        QVERIFY(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(entry.write("[Desktop Entry]\n" +
                            application("Late terminal", "PelioLate", "Categories=TerminalEmulator;\n")) > 0);
        entry.close();
        QTRY_COMPARE(described(applications.withId(id)), u"org.pelio.Late \"Late terminal\" terminal"_s);
        QTRY_COMPARE(described(applications.withWindowClass(windowClass)),
                     u"org.pelio.Late \"Late terminal\" terminal"_s);

        QVERIFY(QFile::remove(entry.fileName()));
        QTRY_COMPARE(described(applications.withId(id)), u"none"_s);
        QTRY_COMPARE(described(applications.withWindowClass(windowClass)), u"none"_s);
    }
};

// GLib reads XDG_DATA_HOME and XDG_DATA_DIRS once per process, at its first lookup, and other suites of this
// program look applications up in the test desktop's folders: the lookups run in a process of their own,
// started with temporary data folders and a known language.
class DesktopApplicationsInAFreshProcessTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lookupsWithTheirOwnDataFolders() {
        QTemporaryDir folders;
        QVERIFY(folders.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(ownFoldersVariable), u"1"_s);
        env.insert(u"XDG_DATA_HOME"_s, folders.filePath(u"home"_s));
        env.insert(u"XDG_DATA_DIRS"_s, folders.filePath(u"system"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, folders.filePath(u"config"_s));
        env.insert(u"XDG_CONFIG_DIRS"_s, folders.filePath(u"system-config"_s));
        for (const QString& variable : {u"LANGUAGE"_s, u"LC_ALL"_s, u"LC_MESSAGES"_s})
            env.remove(variable);
        env.insert(u"LANG"_s, u"C.UTF-8"_s);
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        // Qt's event loop then runs no GLib main context.
        env.insert(u"QT_NO_GLIB"_s, u"1"_s);
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {u"-class"_s, u"DesktopApplicationLookups"_s});
        QVERIFY(child.waitForFinished(60'000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        // It ran its cases rather than skipping them.
        QVERIFY2(output.contains("PASS   : DesktopApplicationLookups::lookup(id)"), output.constData());
    }
};

PELIO_TEST(DesktopApplicationsInAFreshProcessTests)
PELIO_TEST_ON_REQUEST(DesktopApplicationLookups)
#include "tst_DesktopApplications.moc"
