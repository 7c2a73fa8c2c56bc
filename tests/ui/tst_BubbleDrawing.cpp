/*
 * Tests the bubble's drawing arithmetic without rendering anything: waveform bar heights, colours
 * and placement, the processing band's position and gradient, the two interaction colour sets,
 * dark palette detection and the stepped spring of the message card. Helpers in the anonymous
 * namespace build a waveform in the dictation colours, turn fractional channels into a QColor,
 * compare colours within one 8-bit step and print them for failure messages. Expected numbers are
 * written out literally, so each row is also a worked example of the formula under test.
 */
#include "TestRegistry.h"

#include "ui/BubbleMotion.h"
#include "ui/CapsuleProgressWash.h"
#include "ui/ColorScheme.h"
#include "ui/Palette.h"
#include "ui/VoiceWaveform.h"

#include <QTest>

#include <cmath>
#include <numbers>

using namespace pelio;
using namespace Qt::StringLiterals;

namespace {

// Always uses the dictation colours, so every colour row below is teal; the braced order is level,
// accent, light accent, live, terminal, error.
VoiceWaveform waveform(float level, bool live, bool terminal = false, bool error = false) {
    const InteractionColours teal = InteractionColours::of(InteractionType::dictation);
    return {level, teal.accent, teal.lightAccent, live, terminal, error};
}

QColor rgb(double red, double green, double blue, double alpha = 1.0) {
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue),
                            static_cast<float>(alpha));
}

// Colours compared to within one step of 8-bit precision, alpha included.
bool sameColour(const QColor& actual, const QColor& expected) {
    // One 8-bit step is about 0.0039, so a channel written as 0.431 and one stored as 110/255
    // (0.4314) still match.
    constexpr float tolerance = 1.0f / 255.0f;
    return std::abs(actual.redF() - expected.redF()) <= tolerance &&
           std::abs(actual.greenF() - expected.greenF()) <= tolerance &&
           std::abs(actual.blueF() - expected.blueF()) <= tolerance &&
           std::abs(actual.alphaF() - expected.alphaF()) <= tolerance;
}

QString describe(const QColor& colour) {
    // Three decimals per channel, for the text QVERIFY2 prints when a comparison fails.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.redF(), 0, 'f', 3)
        .arg(colour.greenF(), 0, 'f', 3)
        .arg(colour.blueF(), 0, 'f', 3)
        .arg(colour.alphaF(), 0, 'f', 3);
}

} // namespace

// The waveform's bars: heights and colours for a level, the session's flags and the time.
class VoiceWaveformTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void barHeights_data() {
        QTest::addColumn<float>("level");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<int>("bar");
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("height");

        // Expected heights worked out from L·(wobble·falloff + 0.14)·18 + 4 by hand.
        QTest::newRow("half level, middle bar") << 0.21f << true << false << 4 << 0.0 << 13.9384;
        QTest::newRow("half level, bar 2 later") << 0.21f << true << false << 2 << 0.5 << 9.1340;
        QTest::newRow("quarter level, bar 7") << 0.1f << true << false << 7 << 2.0 << 6.9150;
        // Falloff is zero on the outer bars, which leaves 0.5 × 0.14 × 18 + 4 = 5.26.
        QTest::newRow("half level, first bar: no falloff") << 0.21f << true << false << 0 << 0.0 << 5.26;
        QTest::newRow("half level, last bar: no falloff") << 0.21f << true << false << 9 << 0.0 << 5.26;
        QTest::newRow("full level at the crest: capped at 22")
            << 0.42f << true << false << 4 << 1.2362 << 22.0;
        // Same bar and time as the first row: 0.0085 / 0.42 ≈ 0.0202, and × 1.104 × 18 ≈ 0.402
        // above the rest height. A level of 0.008 stays flat, so the silence cut-off lies between
        // the two.
        QTest::newRow("just above silence moves") << 0.0085f << true << false << 4 << 0.0 << 4.4023;
        QTest::newRow("silence rests at 4") << 0.008f << true << false << 4 << 0.0 << 4.0;
        QTest::newRow("no level rests at 4") << 0.0f << true << false << 4 << 0.7 << 4.0;
        QTest::newRow("a negative level rests at 4") << -0.3f << true << false << 4 << 0.7 << 4.0;
        // Not live, or terminal, flattens the bars to 4 whatever the level.
        QTest::newRow("not live (processing): flat") << 0.3f << false << false << 4 << 0.7 << 4.0;
        QTest::newRow("terminal (message): flat") << 0.3f << true << true << 4 << 0.7 << 4.0;
    }
    void barHeights() {
        QFETCH(float, level);
        QFETCH(bool, live);
        QFETCH(bool, terminal);
        QFETCH(int, bar);
        QFETCH(double, t);
        QFETCH(double, height);
        const double actual = waveform(level, live, terminal).barHeight(bar, t);
        // Expected heights have four decimals, hence the 1e-3 tolerance; the failure message shows
        // the actual height.
        QVERIFY2(std::abs(actual - height) < 1e-3, qPrintable(QString::number(actual)));
    }

    // Louder than full scale draws exactly as full scale; the outer bars stay near their minimum whatever
    // the level; no bar ever leaves 4 to 22.
    void heightsStayInTheirRange() {
        // Samples about 80 instants across three seconds, so the checks hold over many phases, not
        // just at chosen times.
        for (double t = 0.0; t < 3.0; t += 0.037) {
            for (int bar = 0; bar < VoiceWaveform::barCount; ++bar) {
                const double full = waveform(0.42f, true).barHeight(bar, t);
                // 0.9 and 5.0 both clamp to the 0.42 full scale, so they must draw exactly as it
                // does.
                QCOMPARE(waveform(0.9f, true).barHeight(bar, t), full);
                QCOMPARE(waveform(5.0f, true).barHeight(bar, t), full);
                QVERIFY(full >= 4.0 && full <= 22.0);
            }
            // With no falloff on bars 0 and 9, only the 0.14 floor term remains: at most 4 + 2.52
            // = 6.52.
            QVERIFY(waveform(0.42f, true).barHeight(0, t) <= 4.0 + 0.14 * 18.0 + 1e-9);
            QVERIFY(waveform(0.42f, true).barHeight(9, t) <= 4.0 + 0.14 * 18.0 + 1e-9);
        }
    }

    void barColours_data() {
        QTest::addColumn<float>("level");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("error");
        QTest::addColumn<double>("t");
        QTest::addColumn<QColor>("colour");

        const QColor teal = palette::accentTeal();
        const QColor light = palette::lightTeal();
        auto at = [](QColor colour, double opacity) { return palette::withOpacity(colour, opacity); };
        // The breathing opacity moves as a sine of 1.45·t around 0.47. crest is where the sine
        // peaks (0.52), and three crests is its trough (0.42).
        const double crest = std::numbers::pi / (2.0 * 1.45);

        QTest::newRow("error: red, even while live")
            << 0.3f << true << true << true << 0.0 << rgb(0.75, 0.22, 0.17, 0.78);
        QTest::newRow("terminal: light accent at 0.4")
            << 0.3f << true << true << false << 0.0 << at(light, 0.4);
        QTest::newRow("speaking at half level") << 0.21f << true << false << false << 0.0 << at(teal, 0.72);
        // 0.6 is above the 0.42 full scale, so this row shows the opacity at its maximum, 0.84.
        QTest::newRow("speaking at full level") << 0.6f << true << false << false << 0.0 << at(teal, 0.84);
        QTest::newRow("silent: breathing, middle")
            << 0.0f << true << false << false << 0.0 << at(light, 0.47);
        QTest::newRow("silent: breathing, brightest")
            << 0.0f << true << false << false << crest << at(light, 0.52);
        QTest::newRow("silent: breathing, faintest")
            << 0.0f << true << false << false << 3 * crest << at(light, 0.42);
        // Without live input the bars breathe even though a level is set.
        QTest::newRow("not live: breathing") << 0.3f << false << false << false << 0.0 << at(light, 0.47);
    }
    void barColours() {
        QFETCH(float, level);
        QFETCH(bool, live);
        QFETCH(bool, terminal);
        QFETCH(bool, error);
        QFETCH(double, t);
        QFETCH(QColor, colour);
        const QColor actual = waveform(level, live, terminal, error).barColour(t);
        QVERIFY2(sameColour(actual, colour), qPrintable(describe(actual) + u" ≠ "_s + describe(colour)));
    }

    // Ten 4-wide bars, 6 apart, as one row centred in the 114 × 22 frame.
    void barsAreCentredInTheFrame() {
        // Ten bars of 4 with gaps of 6 span 94, so the row starts (114 − 94) / 2 = 10 in. Bar i
        // sits at 10 + 10i, and each bar is centred vertically: a 10-high bar at (22 − 10) / 2 =
        // 6.
        const QSizeF frame(114, 22);
        QCOMPARE(VoiceWaveform::barRect(0, 4.0, frame), QRectF(10, 9, 4, 4));
        QCOMPARE(VoiceWaveform::barRect(1, 22.0, frame), QRectF(20, 0, 4, 22));
        QCOMPARE(VoiceWaveform::barRect(9, 10.0, frame), QRectF(100, 6, 4, 10));
    }
};

// The processing wash: the band sweeps across at constant speed, once every 1.6 seconds.
class CapsuleProgressWashTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bandPosition_data() {
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("left");
        // The capsule is 216 wide, so the band is 90.72 wide and travels 306.72 per sweep.
        QTest::newRow("start: wholly left of the capsule") << 0.0 << -90.72;
        QTest::newRow("a quarter") << 0.4 << -14.04;
        QTest::newRow("half way") << 0.8 << 62.64;
        QTest::newRow("three quarters") << 1.2 << 139.32;
        QTest::newRow("one period: starts again") << 1.6 << -90.72;
        // A negative time wraps forward: −0.4 s is three quarters into a period, which gives
        // 139.32, not a negative fraction.
        QTest::newRow("before the clock's epoch") << -0.4 << 139.32;
        QTest::newRow("long after the epoch") << 1000.4 << -14.04;
    }
    void bandPosition() {
        QFETCH(double, t);
        QFETCH(double, left);
        QCOMPARE(CapsuleProgressWash::bandWidth(216.0), 90.72);
        const double actual = CapsuleProgressWash::bandLeft(216.0, t);
        QVERIFY2(std::abs(actual - left) < 1e-6, qPrintable(QString::number(actual)));
    }

    void coloursFollowTheInteraction() {
        const InteractionColours amber = InteractionColours::of(InteractionType::command);
        // The command colours make every expected colour amber. The gradient starts and ends on a
        // fully transparent accent at positions 0 and 1, so the band's edges blend into the fill.
        const CapsuleProgressWash wash{amber.accent, amber.lightAccent};
        QVERIFY(sameColour(wash.fillColour(), palette::withOpacity(palette::lightAmber(), 0.035)));
        const QGradientStops stops = wash.bandStops();
        QCOMPARE(stops.size(), 4);
        QVERIFY(sameColour(stops[0].second, palette::withOpacity(palette::accentAmber(), 0.0)));
        QVERIFY(sameColour(stops[1].second, palette::withOpacity(palette::accentAmber(), 0.2)));
        QVERIFY(sameColour(stops[2].second, palette::withOpacity(palette::lightAmber(), 0.1)));
        QVERIFY(sameColour(stops[3].second, palette::withOpacity(palette::accentAmber(), 0.0)));
        QCOMPARE(stops.first().first, 0.0);
        QCOMPARE(stops.last().first, 1.0);
    }
};

// Colours of the interactions, light and dark desktops, and the message card's spring.
class BubbleLookTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void interactionColours_data() {
        QTest::addColumn<InteractionType>("interaction");
        QTest::addColumn<QColor>("accent");
        QTest::addColumn<QColor>("lightAccent");
        QTest::addColumn<QColor>("wash");
        QTest::newRow("dictation: teal") << InteractionType::dictation << rgb(0.18, 0.49, 0.431)
                                         << rgb(0.227, 0.604, 0.533) << rgb(0.91, 0.961, 0.945);
        QTest::newRow("command: amber") << InteractionType::command << rgb(0.949, 0.718, 0.02)
                                        << rgb(0.961, 0.784, 0.259) << rgb(0.996, 0.973, 0.882);
    }
    void interactionColours() {
        QFETCH(InteractionType, interaction);
        QFETCH(QColor, accent);
        QFETCH(QColor, lightAccent);
        QFETCH(QColor, wash);
        const InteractionColours colours = InteractionColours::of(interaction);
        QVERIFY2(sameColour(colours.accent, accent), qPrintable(describe(colours.accent)));
        QVERIFY2(sameColour(colours.lightAccent, lightAccent), qPrintable(describe(colours.lightAccent)));
        QVERIFY2(sameColour(colours.wash, wash), qPrintable(describe(colours.wash)));
    }

    void darkDesktops_data() {
        QTest::addColumn<QColor>("window");
        QTest::addColumn<bool>("dark");
        QTest::newRow("white") << QColor(Qt::white) << false;
        QTest::newRow("light grey window") << QColor(239, 239, 239) << false;
        QTest::newRow("dark grey window") << QColor(42, 42, 46) << true;
        QTest::newRow("black") << QColor(Qt::black) << true;
        // A dark but saturated window colour counts as dark too.
        QTest::newRow("saturated dark blue") << QColor(20, 30, 90) << true;
    }
    void darkDesktops() {
        QFETCH(QColor, window);
        QFETCH(bool, dark);
        QPalette desktop;
        desktop.setColor(QPalette::Window, window);
        QCOMPARE(isDarkPalette(desktop), dark);
        // Dark desktops get white primary text, light ones black.
        QCOMPARE(palette::primary(dark), dark ? QColor(Qt::white) : QColor(Qt::black));
    }

    // Run as Qt Quick steps a SpringAnimation (every 16 ms, mass 1), the card's spring keeps within a few
    // hundredths of the continuous spring it stands for, barely overshoots, and rests within half a second.
    void messageSpringFollowsItsResponse() {
        using namespace bubble_motion;
        const SteppedSpring stepped =
            SteppedSpring::fromResponse(messageSpringResponse, messageSpringDampingFraction);
        // In the update used below, a damping above 1 would reverse the velocity on each step.
        QVERIFY(stepped.damping > 0.0 && stepped.damping <= 1.0); // Qt Quick caps damping at 1.

        // The continuous reference takes its natural frequency from the response period and a
        // damped frequency, which needs a damping fraction below 1.
        const double omega = 2.0 * std::numbers::pi / messageSpringResponse;
        const double zeta = messageSpringDampingFraction;
        const double omegaD = omega * std::sqrt(1.0 - zeta * zeta);
        double position = 0.0;
        double velocity = 0.0;
        double highest = 0.0;
        for (int n = 1; n * SteppedSpring::step <= 0.8; ++n) {
            // Velocity is updated first, then position from the new velocity, as the spring is
            // stepped; both start at rest at 0 with the target at 1.
            velocity += stepped.spring * (1.0 - position) - stepped.damping * velocity;
            position += velocity * SteppedSpring::step;
            highest = std::max(highest, position);
            const double t = n * SteppedSpring::step;
            // The underdamped step response of a spring moving from rest at 0 towards 1.
            const double continuous =
                1.0 - std::exp(-zeta * omega * t) *
                          (std::cos(omegaD * t) + zeta / std::sqrt(1.0 - zeta * zeta) * std::sin(omegaD * t));
            QVERIFY2(std::abs(position - continuous) < 0.06,
                     qPrintable(QStringLiteral("at %1 s: %2 vs %3").arg(t).arg(position).arg(continuous)));
            // From 0.5 s on, the stepped spring must sit within 0.002 of its target.
            if (t >= 0.5)
                QVERIFY(std::abs(position - 1.0) < 0.002);
        }
        // Peak overshoot stays under half a percent.
        QVERIFY(highest < 1.005);
    }
};

PELIO_TEST(VoiceWaveformTests)
PELIO_TEST(CapsuleProgressWashTests)
PELIO_TEST(BubbleLookTests)
#include "tst_BubbleDrawing.moc"
