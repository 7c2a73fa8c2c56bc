/*
 * Renders the bubble in each listed scene, once under the default palette and once under a dark
 * one, and saves each render as a PNG over a painted backdrop. The data slot expands the static
 * scenes table into one row per scene and scheme. For each row, the picture slot builds a fresh
 * fixture and pushes the scene into its state, setting the mode last. It then shows and settles
 * the window, grabs it, composites it and writes it to the folder named by PELIO_SCREENSHOTS_DIR,
 * or else ./screenshots. The application palette is global, so it is set at the start of each row
 * and reset after the picture is saved.
 */
#include "BubbleTestSupport.h"
#include "TestRegistry.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QQuickWindow>
#include <QTest>

#include <iterator>

using namespace pelio;
using namespace pelio::test;
using namespace Qt::StringLiterals;

namespace {

// One picture's inputs. Fields after the mode have defaults, so a short entry such as
// "listening-dictation-silent" gets automatic language, level 0, no message, no suggestions and
// 476 ms.
struct Scene {
    const char* name;
    InteractionType interaction;
    VoiceMode mode;
    OutputLanguage language = OutputLanguage::automatic;
    float level = 0.0f;
    // Goes to the error message when the mode is error, and to the info message otherwise.
    std::optional<QString> message = std::nullopt;
    QStringList suggestions = {};
    // How long the animated parts have run when the picture is taken.
    std::chrono::milliseconds elapsed{476};
};

// Only these four roles are set; every other role keeps its QPalette default.
QPalette darkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(36, 37, 41));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(28, 29, 32));
    dark.setColor(QPalette::Text, Qt::white);
    return dark;
}

// A desktop-like backdrop in the scheme's tones, so that the translucent surfaces read as they would.
QImage onBackdrop(const QImage& bubble, bool dark) {
    // Same size and device pixel ratio as the grab, so painting in logical units lines up with the
    // bubble.
    QImage picture(bubble.size(), QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(bubble.devicePixelRatio());
    QPainter painter(&picture);
    // Logical size: a 640×440 grab at ratio 2 gives 320×220.
    const QSizeF size = QSizeF(bubble.size()) / bubble.devicePixelRatio();
    QLinearGradient backdrop(QPointF(0, 0), QPointF(size.width(), size.height()));
    backdrop.setColorAt(0.0, dark ? QColor(30, 34, 42) : QColor(214, 222, 232));
    backdrop.setColorAt(1.0, dark ? QColor(52, 46, 58) : QColor(244, 240, 234));
    painter.fillRect(QRectF(QPointF(0, 0), size), backdrop);
    // A few lines of "text" behind the bubble.
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark ? QColor(255, 255, 255, 40) : QColor(0, 0, 0, 36));
    // Nine bars 22 apart from y 20, narrowing by 40 with row % 3: at width 320, rows 0, 1 and 2
    // are 284, 244 and 204 wide, then the pattern repeats.
    for (int row = 0; row < 9; ++row)
        painter.drawRoundedRect(QRectF(18, 20 + row * 22, size.width() - 36 - (row % 3) * 40, 8), 4, 4);
    // Drawn last so the bubble's translucent parts blend over the backdrop.
    painter.drawImage(QPointF(0, 0), bubble);
    return picture;
}

} // namespace

// Pictures of the bubble in each mode, light and dark, for people to look at (scripts/screenshots-bubble
// runs this on the test desktop). Not a test: it asserts only that each picture was written.
class BubbleScreenshots : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void takePictures_data() {
        QTest::addColumn<int>("scene");
        QTest::addColumn<bool>("dark");
        // Rows are named like "error-dark" and come in table order, light before dark.
        for (int scene = 0; scene < static_cast<int>(std::size(scenes)); ++scene) {
            for (bool dark : {false, true})
                QTest::addRow("%s-%s", scenes[scene].name, dark ? "dark" : "light") << scene << dark;
        }
    }
    void takePictures() {
        QFETCH(int, scene);
        QFETCH(bool, dark);
        const Scene& shot = scenes[scene];
        const QString folder =
            qEnvironmentVariable("PELIO_SCREENSHOTS_DIR", QDir::currentPath() + u"/screenshots"_s);
        QVERIFY(QDir().mkpath(folder));

        // Set before the fixture is built, so the bubble's view starts under the scheme's palette.
        QGuiApplication::setPalette(dark ? darkPalette() : QPalette());
        BubbleFixture fixture;
        AppState& state = fixture.state;
        state.setInteractionType(shot.interaction);
        state.setSessionOutputLanguage(shot.language);
        state.setAudioLevel(shot.level);
        if (shot.mode == VoiceMode::error)
            state.setErrorMessage(shot.message);
        else
            state.setInfoMessage(shot.message);
        state.setInfoSuggestions(shot.suggestions);
        // The mode is set after the message and suggestions, so the switch into it finds its
        // content already in place.
        state.setCurrentMode(shot.mode);

        fixture.bubble->show(QPoint(0, 0));
        // Finishing the fade brings the window to full opacity before the grab.
        fixture.finishFade();
        QQuickWindow* window = fixture.bubble->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Advancing the fixture's clock by a fixed amount puts the animated parts at the same
        // phase on every run, so repeated pictures match.
        fixture.clock.advance(shot.elapsed);
        // Let the view settle (its first frames, any entrance) before the picture.
        QTest::qWait(500);
        const QImage picture = onBackdrop(window->grabWindow(), dark);
        const QString path = folder + u"/bubble-%1-%2.png"_s.arg(QString::fromLatin1(shot.name),
                                                                 dark ? u"dark"_s : u"light"_s);
        // On failure the path is printed, which shows which file could not be written.
        QVERIFY2(picture.save(path), qPrintable(path));
        QGuiApplication::setPalette(QPalette());
    }

private:
    static inline const Scene scenes[] = {
        {"listening-dictation",
         InteractionType::dictation,
         VoiceMode::listening,
         OutputLanguage::automatic,
         0.24f,
         std::nullopt,
         {},
         std::chrono::milliseconds(170)},
        {"listening-dictation-mandarin",
         InteractionType::dictation,
         VoiceMode::listening,
         OutputLanguage::mandarin,
         0.12f,
         std::nullopt,
         {},
         std::chrono::milliseconds(340)},
        {"listening-dictation-silent", InteractionType::dictation, VoiceMode::listening},
        {"listening-command",
         InteractionType::command,
         VoiceMode::listening,
         OutputLanguage::automatic,
         0.3f,
         std::nullopt,
         {},
         std::chrono::milliseconds(170)},
        {"processing",
         InteractionType::dictation,
         VoiceMode::processing,
         OutputLanguage::automatic,
         0.0f,
         std::nullopt,
         {},
         std::chrono::milliseconds(816)},
        {"processing-command",
         InteractionType::command,
         VoiceMode::processing,
         OutputLanguage::automatic,
         0.0f,
         std::nullopt,
         {},
         std::chrono::milliseconds(612)},
        {"error", InteractionType::dictation, VoiceMode::error, OutputLanguage::automatic, 0.0f,
         u"Couldn't reach the voice service. Check your connection and try again."_s},
        {"info-suggestions",
         InteractionType::command,
         VoiceMode::info,
         OutputLanguage::automatic,
         0.0f,
         u"That didn't sound like an edit."_s,
         {u"Make it shorter"_s, u"Translate to English"_s, u"Fix the grammar"_s}},
        {"info", InteractionType::dictation, VoiceMode::info, OutputLanguage::automatic, 0.0f,
         u"Selection is too long — try a shorter passage."_s},
    };
};

PELIO_TEST_ON_REQUEST(BubbleScreenshots)
#include "tst_BubbleScreenshots.moc"
