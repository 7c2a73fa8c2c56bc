#include "BubbleTestSupport.h"
#include "TestRegistry.h"

#include "ui/BubbleQmlTypes.h"
#include "ui/BubbleViewModel.h"
#include "ui/Palette.h"

#include <QDirIterator>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QTest>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {

const QString viewFolder = u":/pelio/ui"_s;

// The properties each view requires from the one that holds it.
const QHash<QString, QStringList> requiredProperties{
    {u"Bubble.qml"_s, {u"bubble"_s}},
    {u"StatusCapsule.qml"_s, {u"bubble"_s, u"accent"_s, u"lightAccent"_s, u"wash"_s, u"easeInOut"_s}},
    {u"LanguageBadge.qml"_s, {u"bubble"_s, u"accent"_s, u"lightAccent"_s, u"wash"_s}},
    {u"MessageCard.qml"_s, {u"bubble"_s, u"accent"_s, u"wash"_s, u"easeInOut"_s}},
    {u"CrossfadeText.qml"_s, {}},
};

QStringList viewsInResources() {
    QStringList names;
    QDirIterator views(viewFolder, {u"*.qml"_s}, QDir::Files);
    while (views.hasNext())
        names.append(views.nextFileInfo().fileName());
    names.sort();
    return names;
}

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    return root->findChild<QQuickItem*>(name);
}

// Whether `item` is drawn: it and every item above it visible and not fully transparent.
bool isShown(const QQuickItem* item) {
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() <= 0.0)
            return false;
    }
    return true;
}

} // namespace

// Every view loads from the application's resources without a warning, and draws what the state says.
class BubbleViewTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        useSoftwareRendering();
        registerBubbleQmlTypes();
    }
    void init() { m_fixture = std::make_unique<BubbleFixture>(); }
    void cleanup() { m_fixture.reset(); }

    void everyViewIsListed() {
        QStringList listed = requiredProperties.keys();
        listed.sort();
        QCOMPARE(viewsInResources(), listed);
    }

    void viewLoadsWithoutWarnings_data() {
        QTest::addColumn<QString>("view");
        for (const QString& name : viewsInResources())
            QTest::newRow(qPrintable(name)) << name;
    }
    void viewLoadsWithoutWarnings() {
        QFETCH(QString, view);
        QTest::failOnWarning(QRegularExpression(u".*"_s));
        BubbleViewModel& model = m_fixture->bubble->viewModel();
        const QVariantMap pool{
            {u"bubble"_s, QVariant::fromValue(&model)},
            {u"accent"_s, palette::accentTeal()},
            {u"lightAccent"_s, palette::lightTeal()},
            {u"wash"_s, palette::tealWash()},
            {u"easeInOut"_s, QVariantList{0.42, 0.0, 0.58, 1.0, 1.0, 1.0}},
        };
        QVariantMap properties;
        for (const QString& name : requiredProperties.value(view))
            properties.insert(name, pool.value(name));

        QQmlEngine engine;
        QList<QQmlError> warnings;
        connect(&engine, &QQmlEngine::warnings, this,
                [&](const QList<QQmlError>& more) { warnings += more; });
        QQmlComponent component(&engine, QUrl(u"qrc"_s + viewFolder + u'/' + view));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
        QVERIFY2(object, qPrintable(component.errorString()));
        // Walk through the modes, so that every binding is evaluated with each kind of content.
        m_fixture->state.setInfoSuggestions({u"Make it shorter"_s});
        m_fixture->state.setInfoMessage(u"Nothing selected"_s);
        m_fixture->state.setErrorMessage(u"No network"_s);
        for (VoiceMode mode : {VoiceMode::connecting, VoiceMode::listening, VoiceMode::processing,
                               VoiceMode::info, VoiceMode::error, VoiceMode::idle})
            m_fixture->state.setCurrentMode(mode);
        m_fixture->state.setInteractionType(InteractionType::command);
        QStringList texts;
        for (const QQmlError& warning : warnings)
            texts.append(warning.toString());
        QVERIFY2(warnings.isEmpty(), qPrintable(texts.join(u'\n')));
    }

    // What the bubble draws for each state, read from its items (visibility and texts).
    void contentFollowsTheState() {
        AppState& state = m_fixture->state;
        state.setInteractionType(InteractionType::dictation);
        state.setCurrentMode(VoiceMode::listening);
        QQuickView* view = showBubble();
        QQuickItem* root = view->rootObject();

        QVERIFY(isShown(findItem(root, u"levelRow"_s)));
        QVERIFY(!isShown(findItem(root, u"processingRow"_s)));
        QCOMPARE(findItem(root, u"shiftGlyph"_s)->opacity(), 0.44);
        QVERIFY(!isShown(findItem(root, u"messageCard"_s)));

        // An info message with no suggestions shows no "Try saying" header.
        state.setInfoMessage(u"Selection is too long"_s);
        state.setCurrentMode(VoiceMode::info);
        QTRY_VERIFY(isShown(findItem(root, u"messageText"_s)));
        QCOMPARE(findItem(root, u"messageText"_s)->property("text").toString(), u"Selection is too long"_s);
        QVERIFY(!findItem(root, u"suggestions"_s)->isVisible());

        state.setInfoSuggestions({u"Make it shorter"_s, u"Fix the grammar"_s});
        QVERIFY(isShown(findItem(root, u"trySaying"_s)));
        QCOMPARE(findItem(root, u"trySaying"_s)->property("text").toString(), u"Try saying:"_s);

        state.setCurrentMode(VoiceMode::processing);
        QTRY_VERIFY(isShown(findItem(root, u"processingRow"_s)));
        QTRY_VERIFY(!isShown(findItem(root, u"levelRow"_s)));
    }

    // Error mode without a message: only the capsule, with flat red bars.
    void errorWithoutMessageDrawsOnlyTheCapsule() {
        m_fixture->state.setCurrentMode(VoiceMode::error);
        QQuickView* view = showBubble();
        const QImage picture = view->grabWindow().convertToFormat(QImage::Format_ARGB32);
        QVERIFY(!picture.isNull());
        const qreal scale = picture.devicePixelRatio();

        // Above the capsule nothing is drawn at all: every pixel is the window's clear background.
        const QRgb clear = picture.pixel(0, 0);
        for (int y = 0; y < static_cast<int>(170 * scale); y += 3) {
            for (int x = 0; x < picture.width(); x += 3)
                QVERIFY2(picture.pixel(x, y) == clear, qPrintable(u"at %1,%2"_s.arg(x).arg(y)));
        }
        // The middle of bar 4 (x 52 + 40 + 16 in the window, 4 high) is red; 3 above it, the capsule is not.
        const QPoint bar = (QPointF(52 + 16 + 10 + 4 * 10 + 2, 180 + 20) * scale).toPoint();
        const QColor inBar = picture.pixelColor(bar);
        QVERIFY2(inBar.red() > inBar.green() + 25 && inBar.red() > inBar.blue() + 25,
                 qPrintable(inBar.name(QColor::HexArgb)));
        const QColor aboveBar = picture.pixelColor(bar - QPoint(0, static_cast<int>(4 * scale)));
        QVERIFY2(aboveBar.red() - aboveBar.green() < 15, qPrintable(aboveBar.name(QColor::HexArgb)));
    }

private:
    // The bubble's window for the fixture's state, shown and drawn.
    QQuickView* showBubble() {
        m_fixture->bubble->show(QPoint(0, 0));
        m_fixture->finishFade();
        auto* view = qobject_cast<QQuickView*>(m_fixture->bubble->window());
        [&] { QVERIFY(QTest::qWaitForWindowExposed(view)); }();
        return view;
    }

    std::unique_ptr<BubbleFixture> m_fixture;
};

PELIO_TEST(BubbleViewTests)
#include "tst_BubbleViews.moc"
