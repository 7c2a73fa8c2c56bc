/*
 * Exercises LinuxApplicationPresence with real QWindows on the offscreen Qt platform by switching
 * the activation policy between accessory and regular. The checks are that the window type
 * changes, that visibility stays as it was, that windows shown later take the current policy, and
 * that child windows keep their type. Each test builds its own presence and stack-local windows,
 * which are destroyed when the test returns. activate() is checked with no windows, and with
 * several windows where the first one opened must become active.
 */
#include "TestRegistry.h"

#include "platform/linux/LinuxApplicationPresence.h"

#include <QGuiApplication>
#include <QTest>
#include <QWindow>

using namespace pelio::platform;
using namespace Qt::StringLiterals;

namespace {

// QWindow::type() masks the flags down to the window-type bits, so hints such as
// WindowStaysOnTopHint do not affect comparisons.
Qt::WindowType typeOf(const QWindow& window) {
    return window.type();
}

} // namespace

// The taskbar presence on the offscreen platform: windows keep their place and visibility, only their
// type changes.
class LinuxApplicationPresenceTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // init runs before every test function, so each test starts with no top-level windows left
    // over from an earlier one.
    void init() { QVERIFY(QGuiApplication::topLevelWindows().isEmpty()); }

    void accessoryKeepsVisibleWindowsVisible() {
        LinuxApplicationPresence presence;
        QWindow window;
        window.show();
        presence.setActivationPolicy(ActivationPolicy::accessory);
        QCOMPARE(presence.activationPolicy(), ActivationPolicy::accessory);
        // Accessory turns an ordinary window into Qt::Tool, and the window must still be visible
        // right after the type change.
        QCOMPARE(typeOf(window), Qt::Tool);
        QVERIFY(window.isVisible());

        presence.setActivationPolicy(ActivationPolicy::regular);
        QCOMPARE(presence.activationPolicy(), ActivationPolicy::regular);
        QCOMPARE(typeOf(window), Qt::Window);
        QVERIFY(window.isVisible());
    }

    void hiddenWindowsStayHidden() {
        LinuxApplicationPresence presence;
        QWindow window;
        // This window was never shown: it still takes the Tool type, but setting the policy must
        // not show it.
        presence.setActivationPolicy(ActivationPolicy::accessory);
        QCOMPARE(typeOf(window), Qt::Tool);
        QVERIFY(!window.isVisible());
        presence.setActivationPolicy(ActivationPolicy::regular);
        QVERIFY(!window.isVisible());
    }

    void windowsShownLaterTakeThePolicy() {
        LinuxApplicationPresence presence;
        presence.setActivationPolicy(ActivationPolicy::accessory);
        QWindow later;
        // The policy is not stamped on construction: the new window stays Qt::Window until show()
        // applies accessory to it.
        QCOMPARE(typeOf(later), Qt::Window);
        later.show();
        QCOMPARE(typeOf(later), Qt::Tool);
        QVERIFY(later.isVisible());

        presence.setActivationPolicy(ActivationPolicy::regular);
        QWindow afterRegular;
        afterRegular.show();
        QCOMPARE(typeOf(afterRegular), Qt::Window);
        // Switching back to regular also restores `later`, whose Tool type was applied when it was
        // shown rather than by a policy switch.
        QCOMPARE(typeOf(later), Qt::Window);
    }

    // The settings switch may be flipped any number of times; each window returns to what it was.
    void switchingBackAndForth_data() {
        QTest::addColumn<Qt::WindowType>("original");
        QTest::addColumn<Qt::WindowType>("accessory");
        QTest::newRow("window") << Qt::Window << Qt::Tool;
        QTest::newRow("dialog") << Qt::Dialog << Qt::Tool;
        QTest::newRow("tool window of its own") << Qt::Tool << Qt::Tool;
        // Popups and tooltips keep their own type under accessory, so the switch changes nothing
        // for them.
        QTest::newRow("popup is left alone") << Qt::Popup << Qt::Popup;
        QTest::newRow("tooltip is left alone") << Qt::ToolTip << Qt::ToolTip;
    }

    void switchingBackAndForth() {
        QFETCH(Qt::WindowType, original);
        QFETCH(Qt::WindowType, accessory);
        LinuxApplicationPresence presence;
        QWindow window;
        // WindowStaysOnTopHint is added so the final check can prove that only the type bits are
        // replaced, not the whole flag set.
        window.setFlags(original | Qt::WindowStaysOnTopHint);
        window.show();
        // Two rounds show that flipping a second time still restores each window's original type.
        for (int round = 0; round < 2; ++round) {
            presence.setActivationPolicy(ActivationPolicy::accessory);
            QCOMPARE(typeOf(window), accessory);
            QVERIFY(window.isVisible());
            presence.setActivationPolicy(ActivationPolicy::regular);
            QCOMPARE(typeOf(window), original);
            QVERIFY(window.isVisible());
        }
        // Hints other than the type are the window's own.
        QVERIFY(window.flags().testFlag(Qt::WindowStaysOnTopHint));
    }

    void childWindowsAreLeftAlone() {
        LinuxApplicationPresence presence;
        QWindow parent;
        QWindow child(&parent);
        parent.show();
        child.show();
        // Whatever type Qt gives the child is recorded first, because the test only requires that
        // the type does not change.
        const Qt::WindowType childType = typeOf(child);
        presence.setActivationPolicy(ActivationPolicy::accessory);
        QCOMPARE(typeOf(parent), Qt::Tool);
        QCOMPARE(typeOf(child), childType);
    }

    void activateWithoutWindows() {
        LinuxApplicationPresence presence;
        presence.activate();
        // With nothing to bring forward, activate() must return without giving focus to any
        // window.
        QCOMPARE(QGuiApplication::focusWindow(), nullptr);
    }

    // The main window (the first one opened) comes forward; hidden windows are not shown by it.
    void activateBringsTheMainWindowForward() {
        LinuxApplicationPresence presence;
        QWindow hidden;
        // create() gives the window a platform window without showing it, so it exists but is
        // hidden; activate() must not show it.
        hidden.create();
        QWindow main;
        QWindow other;
        main.show();
        other.show();
        // `other` is made active first, so main becoming active afterwards can only be the work of
        // activate().
        QVERIFY(QTest::qWaitForWindowActive(&other));
        // QTest fails a test whose expected ignored message never arrives, so on offscreen this
        // also checks that activate() calls raise().
        if (QGuiApplication::platformName() == u"offscreen"_s)
            QTest::ignoreMessage(QtWarningMsg, "This plugin does not support raise()");
        presence.activate();
        QVERIFY(QTest::qWaitForWindowActive(&main));
        QVERIFY(!hidden.isVisible());
    }
};
PELIO_TEST(LinuxApplicationPresenceTests)

#include "tst_LinuxApplicationPresence.moc"
