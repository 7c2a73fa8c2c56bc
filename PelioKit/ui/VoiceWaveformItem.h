/*
 * Declares the waveform item. Each of its six QML properties reads and writes one field of a
 * single VoiceWaveform value, all share the signal waveformChanged, and the drawing time comes
 * from the base class's time property.
 */
#pragma once

#include "TimelinePaintedItem.h"
#include "VoiceWaveform.h"

namespace pelio {

// Draws the bubble's waveform (see VoiceWaveform) on the frames of the animation timeline.
class VoiceWaveformItem : public TimelinePaintedItem {
    Q_OBJECT
    Q_PROPERTY(float audioLevel READ audioLevel WRITE setAudioLevel NOTIFY waveformChanged)
    Q_PROPERTY(QColor accent READ accent WRITE setAccent NOTIFY waveformChanged)
    Q_PROPERTY(QColor accentLight READ accentLight WRITE setAccentLight NOTIFY waveformChanged)
    Q_PROPERTY(bool isLive READ isLive WRITE setIsLive NOTIFY waveformChanged)
    Q_PROPERTY(bool isTerminal READ isTerminal WRITE setIsTerminal NOTIFY waveformChanged)
    Q_PROPERTY(bool isError READ isError WRITE setIsError NOTIFY waveformChanged)
public:
    explicit VoiceWaveformItem(QQuickItem* parent = nullptr);

    float audioLevel() const { return m_waveform.audioLevel; }
    void setAudioLevel(float level);
    QColor accent() const { return m_waveform.accent; }
    void setAccent(const QColor& colour);
    QColor accentLight() const { return m_waveform.accentLight; }
    void setAccentLight(const QColor& colour);
    bool isLive() const { return m_waveform.isLive; }
    void setIsLive(bool live);
    bool isTerminal() const { return m_waveform.isTerminal; }
    void setIsTerminal(bool terminal);
    bool isError() const { return m_waveform.isError; }
    void setIsError(bool error);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    // Emitted for a change to any of the six properties, and only when the new value differs.
    void waveformChanged();

protected:
    // Makes the base class redraw on every tick while the bars move or breathe (neither error nor
    // terminal); otherwise it redraws only after a property change.
    bool dependsOnTime() const override { return m_waveform.dependsOnTime(); }

private:
    template <typename T> void assign(T& field, const T& value);

    // All drawn state lives in this one value, which both paint and dependsOnTime read.
    VoiceWaveform m_waveform;
};

} // namespace pelio
