#include "TestRegistry.h"

#include "ui/CapsuleProgressWashItem.h"
#include "ui/Palette.h"
#include "ui/VoiceWaveformItem.h"

#include <QTest>

using namespace pelio;

// The waveform and the wash redraw on the timeline's frames only: however often their inputs change (the
// level with every chunk of audio, colours during a transition), at most one redraw per frame.
class TimelinePaintedItemTests : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void changesWaitForTheNextFrame() {
        VoiceWaveformItem waveform;
        waveform.setIsLive(true);
        waveform.setTime(1.0);
        const quint64 start = waveform.repaintCount();

        for (int chunk = 0; chunk < 50; ++chunk)
            waveform.setAudioLevel(0.01f * static_cast<float>(chunk));
        waveform.setAccent(palette::accentAmber());
        QCOMPARE(waveform.repaintCount(), start);
        waveform.setTime(1.034);
        QCOMPARE(waveform.repaintCount(), start + 1);
        waveform.setTime(1.034); // the same frame again
        QCOMPARE(waveform.repaintCount(), start + 1);
    }

    // A flat waveform (message on show) does not change with time: frames redraw it only after a change.
    void stillPicturesRedrawOnlyWhenChanged() {
        VoiceWaveformItem waveform;
        waveform.setIsTerminal(true);
        waveform.setTime(1.0);
        const quint64 start = waveform.repaintCount();
        waveform.setTime(1.034);
        waveform.setTime(1.068);
        QCOMPARE(waveform.repaintCount(), start);
        waveform.setIsError(true);
        waveform.setTime(1.102);
        QCOMPARE(waveform.repaintCount(), start + 1);
    }

    // A hidden part draws nothing; what changed meanwhile is drawn on the first frame after it shows again.
    void hiddenPartsWait() {
        CapsuleProgressWashItem wash;
        wash.setTime(1.0);
        wash.setVisible(false);
        const quint64 start = wash.repaintCount();
        wash.setAccent(palette::accentAmber());
        wash.setTime(1.034);
        wash.setTime(1.068);
        QCOMPARE(wash.repaintCount(), start);
        wash.setVisible(true);
        QCOMPARE(wash.repaintCount(), start);
        wash.setTime(1.102);
        QCOMPARE(wash.repaintCount(), start + 1);
        wash.setTime(1.136); // the band moves on every frame
        QCOMPARE(wash.repaintCount(), start + 2);
    }
};

PELIO_TEST(TimelinePaintedItemTests)
#include "tst_BubbleItems.moc"
