/*
 * Keeps the bubble's view state in step with the application state. Every listed state signal
 * reruns followState, which recomputes all derived values, stores them through update, and emits
 * one signal per group that really changed. A filter on the application object catches palette
 * changes to switch between light and dark. Frames of the animation timeline are relayed as time
 * changes. The message spring constants are computed on each read from the shared motion settings.
 */
#include "BubbleViewModel.h"

#include "BubbleMotion.h"
#include "ColorScheme.h"

#include "app/AppState.h"
#include "app/Localization.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {

// Assigns `value` to `field` and reports whether it changed.
template <typename T> bool update(T& field, T value) {
    // Comparing first lets followState tell real changes from repeated assignments, so the view
    // hears only about real ones.
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

} // namespace

BubbleViewModel::BubbleViewModel(AppState& state, core::Clock& clock, QObject* parent)
    : QObject(parent), m_state(state), m_timeline(clock) {
    m_colours = InteractionColours::of(InteractionType::dictation);
    // Every listed signal runs the same full recompute, so the order in which state fields change
    // does not matter.
    for (auto changed :
         {&AppState::currentModeChanged, &AppState::interactionTypeChanged, &AppState::audioLevelChanged,
          &AppState::sessionOutputLanguageChanged, &AppState::errorMessageChanged,
          &AppState::infoMessageChanged, &AppState::infoSuggestionsChanged})
        connect(&m_state, changed, this, &BubbleViewModel::followState);
    connect(&m_timeline, &AnimationTimeline::frame, this, &BubbleViewModel::timeChanged);
    // The application's palette changes when the desktop switches between light and dark.
    QCoreApplication::instance()->installEventFilter(this);
    // Read once here because no palette change event has arrived yet; from then on
    // followAppearance keeps it current.
    m_dark = isDarkPalette(QGuiApplication::palette());
    // Running once here makes the fields match the state before any view reads them.
    followState();
}

QString BubbleViewModel::processingText() const {
    return localized(u"status.processing"_s);
}

QString BubbleViewModel::trySayingText() const {
    return localized(u"command.trySaying"_s);
}

// The result depends only on constants, so it never varies between reads, matching the CONSTANT
// property.
double BubbleViewModel::messageSpring() const {
    return bubble_motion::SteppedSpring::fromResponse(bubble_motion::messageSpringResponse,
                                                      bubble_motion::messageSpringDampingFraction)
        .spring;
}

double BubbleViewModel::messageSpringDamping() const {
    return bubble_motion::SteppedSpring::fromResponse(bubble_motion::messageSpringResponse,
                                                      bubble_motion::messageSpringDampingFraction)
        .damping;
}

void BubbleViewModel::setOnScreen(bool onScreen) {
    if (onScreen)
        m_timeline.start();
    else
        m_timeline.stop();
}

bool BubbleViewModel::eventFilter(QObject* watched, QEvent* event) {
    // Only palette changes on the application object itself count; the event is always passed on,
    // never consumed.
    if (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance())
        followAppearance();
    return QObject::eventFilter(watched, event);
}

void BubbleViewModel::followAppearance() {
    if (update(m_dark, isDarkPalette(QGuiApplication::palette())))
        Q_EMIT appearanceChanged();
}

void BubbleViewModel::followState() {
    const VoiceMode mode = m_state.currentMode();
    const InteractionType interaction = m_state.interactionType();

    const InteractionColours colours = InteractionColours::of(interaction);
    // Bitwise | rather than || makes every update run, so no field stays stale after an earlier
    // one already reported a change.
    const bool interactionMoved = update(m_colours.accent, colours.accent) |
                                  update(m_colours.lightAccent, colours.lightAccent) |
                                  update(m_colours.wash, colours.wash);

    const bool modeMoved = update(m_mode, mode) | update(m_flags, bubble_content::WaveformFlags::of(mode));
    const bool levelMoved = update(m_audioLevel, m_state.audioLevel());

    const bool badgeMoved =
        update(m_badgeLabel, bubble_content::badgeLabel(interaction, m_state.sessionOutputLanguage())) |
        update(m_shiftHintVisible, bubble_content::showsShiftHint(interaction, mode));

    const bool present = bubble_content::hasMessage(mode, m_state.infoMessage(), m_state.errorMessage());
    bool messageMoved = update(m_hasMessage, present);
    // The text of a card that leaves stays until the next message replaces it.
    if (present) {
        // An error card takes the error message with no suggestions; any other mode takes the info
        // message and its suggestions.
        const bool isError = mode == VoiceMode::error;
        messageMoved |= update(m_messageIsError, isError);
        messageMoved |= update(m_messageText, isError ? *m_state.errorMessage() : *m_state.infoMessage());
        messageMoved |= update(m_suggestions, isError ? QStringList() : m_state.infoSuggestions());
    }

    // Signals go out only after every field is written, so a handler of any group reads a fully
    // updated model.
    if (interactionMoved)
        Q_EMIT interactionChanged();
    if (modeMoved)
        Q_EMIT modeChanged();
    if (levelMoved)
        Q_EMIT audioLevelChanged();
    if (badgeMoved)
        Q_EMIT badgeChanged();
    if (messageMoved)
        Q_EMIT messageChanged();
}

} // namespace pelio
