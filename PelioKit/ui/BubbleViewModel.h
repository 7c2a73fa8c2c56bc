#pragma once

#include "AnimationTimeline.h"
#include "BubbleContent.h"
#include "Palette.h"

#include "app/AppEnums.h"

#include <QColor>
#include <QObject>
#include <QStringList>

namespace pelio {

class AppState;

// What the status bubble draws, derived from the shared state and the desktop's colour scheme. The view
// lays it out and animates the changes; every decision is taken here. Notifications come in groups and
// only when a value of the group really changed (the state announces every assignment).
class BubbleViewModel final : public QObject {
    Q_OBJECT
    // Appearance (light or dark desktop).
    Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
    Q_PROPERTY(QColor primary READ primary NOTIFY appearanceChanged)
    Q_PROPERTY(QColor materialColour READ materialColour NOTIFY appearanceChanged)
    Q_PROPERTY(double capsuleWashOpacity READ capsuleWashOpacity NOTIFY appearanceChanged)
    Q_PROPERTY(double badgeWashOpacity READ badgeWashOpacity NOTIFY appearanceChanged)
    Q_PROPERTY(double cardInfoWashOpacity READ cardInfoWashOpacity NOTIFY appearanceChanged)
    Q_PROPERTY(QColor errorRed READ errorRed CONSTANT)
    // The interaction's colours.
    Q_PROPERTY(QColor accent READ accent NOTIFY interactionChanged)
    Q_PROPERTY(QColor lightAccent READ lightAccent NOTIFY interactionChanged)
    Q_PROPERTY(QColor wash READ wash NOTIFY interactionChanged)
    // The capsule.
    Q_PROPERTY(bool processing READ processing NOTIFY modeChanged)
    Q_PROPERTY(double capsuleAccentOpacity READ capsuleAccentOpacity NOTIFY modeChanged)
    Q_PROPERTY(double capsuleBorderAccentOpacity READ capsuleBorderAccentOpacity NOTIFY modeChanged)
    Q_PROPERTY(QString processingText READ processingText CONSTANT)
    Q_PROPERTY(bool waveformLive READ waveformLive NOTIFY modeChanged)
    Q_PROPERTY(bool waveformTerminal READ waveformTerminal NOTIFY modeChanged)
    Q_PROPERTY(bool waveformError READ waveformError NOTIFY modeChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    // The language badge.
    Q_PROPERTY(QString badgeLabel READ badgeLabel NOTIFY badgeChanged)
    Q_PROPERTY(bool shiftHintVisible READ shiftHintVisible NOTIFY badgeChanged)
    // The message card. Its text stays while the card leaves.
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)
    Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY messageChanged)
    Q_PROPERTY(QString messageText READ messageText NOTIFY messageChanged)
    Q_PROPERTY(QStringList suggestions READ suggestions NOTIFY messageChanged)
    Q_PROPERTY(QString trySayingText READ trySayingText CONSTANT)
    Q_PROPERTY(double messageSpring READ messageSpring CONSTANT)
    Q_PROPERTY(double messageSpringDamping READ messageSpringDamping CONSTANT)
    // The animated parts' clock, in seconds; it moves only while the bubble is on screen.
    Q_PROPERTY(double time READ time NOTIFY timeChanged)

public:
    // `state` and `clock` must outlive the view model.
    BubbleViewModel(AppState& state, core::Clock& clock, QObject* parent = nullptr);

    bool dark() const { return m_dark; }
    QColor primary() const { return palette::primary(m_dark); }
    QColor materialColour() const { return bubble_content::materialColour(m_dark); }
    double capsuleWashOpacity() const { return bubble_content::SurfaceOpacities::of(m_dark).capsuleWash; }
    double badgeWashOpacity() const { return bubble_content::SurfaceOpacities::of(m_dark).badgeWash; }
    double cardInfoWashOpacity() const { return bubble_content::SurfaceOpacities::of(m_dark).cardInfoWash; }
    QColor errorRed() const { return palette::errorRed(); }

    QColor accent() const { return m_colours.accent; }
    QColor lightAccent() const { return m_colours.lightAccent; }
    QColor wash() const { return m_colours.wash; }

    bool processing() const { return m_mode == VoiceMode::processing; }
    double capsuleAccentOpacity() const { return bubble_content::capsuleAccentOpacity(processing()); }
    double capsuleBorderAccentOpacity() const {
        return bubble_content::capsuleBorderAccentOpacity(processing());
    }
    QString processingText() const;
    bool waveformLive() const { return m_flags.isLive; }
    bool waveformTerminal() const { return m_flags.isTerminal; }
    bool waveformError() const { return m_flags.isError; }
    float audioLevel() const { return m_audioLevel; }

    QString badgeLabel() const { return m_badgeLabel; }
    bool shiftHintVisible() const { return m_shiftHintVisible; }

    bool hasMessage() const { return m_hasMessage; }
    bool messageIsError() const { return m_messageIsError; }
    QString messageText() const { return m_messageText; }
    QStringList suggestions() const { return m_suggestions; }
    QString trySayingText() const;
    double messageSpring() const;
    double messageSpringDamping() const;

    double time() const { return m_timeline.time(); }

    // On screen the animated parts run; off screen their clock stops.
    void setOnScreen(bool onScreen);
    const AnimationTimeline& timeline() const { return m_timeline; }

Q_SIGNALS:
    void appearanceChanged();
    void interactionChanged();
    void modeChanged();
    void audioLevelChanged();
    void badgeChanged();
    void messageChanged();
    void timeChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followState();
    void followAppearance();

    AppState& m_state;
    AnimationTimeline m_timeline;

    bool m_dark = false;
    InteractionColours m_colours;
    VoiceMode m_mode = VoiceMode::idle;
    bubble_content::WaveformFlags m_flags;
    float m_audioLevel = 0.0f;
    QString m_badgeLabel;
    bool m_shiftHintVisible = false;
    bool m_hasMessage = false;
    bool m_messageIsError = false;
    QString m_messageText;
    QStringList m_suggestions;
};

} // namespace pelio
