/*
 * Exposes a VoiceWaveform value as QML properties and paints its ten bars. Setters only store a
 * value and mark the item dirty, so the redraw waits for the next timeline tick in
 * TimelinePaintedItem. paint reads time() to get both the colour and the heights.
 */
#include "VoiceWaveformItem.h"

#include <QPainter>

namespace pelio {

VoiceWaveformItem::VoiceWaveformItem(QQuickItem* parent) : TimelinePaintedItem(parent) {}

// No update() here: markDirty leaves the redraw to the next time change, and equal values change
// nothing.
template <typename T> void VoiceWaveformItem::assign(T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    markDirty();
    Q_EMIT waveformChanged();
}

void VoiceWaveformItem::setAudioLevel(float level) {
    assign(m_waveform.audioLevel, level);
}
void VoiceWaveformItem::setAccent(const QColor& colour) {
    assign(m_waveform.accent, colour);
}
void VoiceWaveformItem::setAccentLight(const QColor& colour) {
    assign(m_waveform.accentLight, colour);
}
void VoiceWaveformItem::setIsLive(bool live) {
    assign(m_waveform.isLive, live);
}
void VoiceWaveformItem::setIsTerminal(bool terminal) {
    assign(m_waveform.isTerminal, terminal);
}
void VoiceWaveformItem::setIsError(bool error) {
    assign(m_waveform.isError, error);
}

void VoiceWaveformItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    // One brush serves every bar, because barColour takes no bar index.
    painter->setBrush(m_waveform.barColour(time()));
    const QSizeF frame = size();
    for (int i = 0; i < VoiceWaveform::barCount; ++i) {
        const QRectF bar = VoiceWaveform::barRect(i, m_waveform.barHeight(i, time()), frame);
        painter->drawRoundedRect(bar, VoiceWaveform::barCornerRadius, VoiceWaveform::barCornerRadius);
    }
}

} // namespace pelio
