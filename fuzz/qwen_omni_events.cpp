// Feeds arbitrary bytes, one relay message a line, through the reader of the Qwen realtime events and the
// Flow Mode turn that acts on them, first while streaming, then after the response was requested. Neither
// may crash or read out of bounds, and the turn keeps its rules whatever arrives: at most one retry
// without override per response request, failures worded as the client reports them, no text kept when the
// user's audio held no speech, and every line it writes tagged.
// The first byte steers the run: bits 0-3 the line at which the response is requested, bit 4 binary
// messages instead of text, bit 5 a request with a language override.
#include "app/PelioError.h"
#include "providers/OmniTurn.h"
#include "providers/QwenEvents.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace Qt::StringLiterals;
using pelio::qwen::OmniState;
using pelio::qwen::OmniTurn;

namespace {
void require(bool condition) {
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t control = data[0];
    const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const qsizetype responseAt = control & 0x0f;
    const bool binary = (control & 0x10) != 0;
    const bool withOverride = (control & 0x20) != 0;

    OmniTurn turn;
    turn.setTurnId(u"FUZZ0001"_s);
    OmniState state = OmniState::streaming;
    int retries = 0;
    qint64 deltaBytes = 0;
    const QList<QByteArray> lines = input.split('\n');
    for (qsizetype index = 0; index < lines.size(); ++index) {
        if (index == responseAt) {
            state = OmniState::stopping;
            turn.beginResponse();
            turn.setUsedOverride(withOverride);
            retries = 0;
        }
        QJsonObject event;
        try {
            event = pelio::qwen::parseServerMessage(lines.at(index), binary);
        } catch (const pelio::PelioError&) {
            continue;
        }
        const OmniTurn::Outcome outcome = turn.apply(event, state);
        const QString type = pelio::qwen::eventType(event);

        for (const QString& line : outcome.logLines)
            require(line.startsWith(u"[FlowDebug] turn=FUZZ0001 "_s) ||
                    line.startsWith(u"[QwenOmni] Error ["_s));
        require(turn.deltaByteCount() >= deltaBytes);
        deltaBytes = turn.deltaByteCount();
        switch (outcome.action) {
        case OmniTurn::Action::retryWithoutOverride:
            require(state == OmniState::stopping && withOverride && ++retries == 1);
            require(turn.fallbackAttempted() && !turn.currentTurnUsedOverride());
            break;
        case OmniTurn::Action::fail:
            require(type == u"error"_s && outcome.failureMessage.startsWith(u"Qwen Omni error: "_s));
            break;
        case OmniTurn::Action::deliver:
            require(type == u"response.text.done"_s ||
                    (type == u"response.done"_s && state == OmniState::stopping));
            break;
        case OmniTurn::Action::none:
            break;
        }
        if (turn.isInputTranscriptEmpty() && (type == u"response.text.done"_s || type == u"response.done"_s))
            require(turn.resultText().isEmpty());
    }
    (void)pelio::qwen::tracePreview(QString::fromUtf8(input));
    (void)pelio::qwen::instructionsHash(QString::fromUtf8(input));
    return 0;
}
