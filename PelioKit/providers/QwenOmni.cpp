/*
 * Runs Flow Mode turns against Qwen Omni. A RealtimeConnection does the socket work and calls back
 * into this class for the handshake, sends, messages and closing, while qwen::OmniTurn interprets
 * the server events. startSession names the turn and starts the connection; the handshake carries
 * the turn's instructions. finishAndGetResult commits the audio, requests a response with an
 * optional language override, and waits on a OneShot parked in m_finalContinuation. That waiter is
 * ended by resolveFinal (answer, error, lost connection or timer), by connectionClosing or by the
 * destructor. Each of these takes it out of the member first, so it is finished only once.
 */
#include "QwenOmni.h"

#include "QwenRealtime.h"
#include "RealtimeSessionURL.h"

#include "app/PelioError.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/TextMetrics.h"

#include <QJsonArray>
#include <QUrl>
#include <QUuid>

#include <utility>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
QString characters(const QString& text) {
    return QString::number(core::characterCount(text));
}

QString languageText(const std::optional<OutputLanguage>& language) {
    return language ? rawValue(*language) : u"nil"_s;
}
} // namespace

QwenOmni::QwenOmni(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions, QObject* parent)
    : QObject(parent), m_clock(clock),
      m_connection(*this, *this, api, clock, std::move(socketOptions), RealtimeSessionConfig::qwenOmni()) {
    // The session cache reports each URL resolution, and it is traced under whatever turn id is
    // current at that moment.
    m_connection.sessionCache().setTraceHook([this](const SessionResolveTrace& outcome) {
        core::logLine(flowDebugResolveLine(m_turn.turnId(), outcome));
    });
}

QwenOmni::~QwenOmni() {
    // Cancels a start in progress and closes the connection.
    m_connection.shutdown();
    // Taken out before failing, so that a later resolveFinal finds nothing to finish.
    if (auto waiter = std::exchange(m_finalContinuation, std::nullopt))
        waiter->fail(core::CancellationError());
}

std::optional<QString> QwenOmni::overrideInstructions(OutputLanguage language) {
    switch (language) {
    case OutputLanguage::automatic:
        // No override: sendResponseCreate then sends the request without a "response" member.
        return std::nullopt;
    case OutputLanguage::mandarin:
        return u"For THIS response only: output in Mandarin Chinese (普通话). "
               u"Translate if input is in another language. Output ONLY the polished text, no commentary."_s;
    case OutputLanguage::english:
        return u"For THIS response only: output in English. "
               u"Translate if input is in another language. Output ONLY the polished text, no commentary."_s;
    case OutputLanguage::cantonese:
        return u"For THIS response only: output in written Cantonese (粵語書面語). "
               u"Translate if input is in another language. Output ONLY the polished text, no commentary."_s;
    }
    // Reached only for a value outside the listed enumerators.
    return std::nullopt;
}

void QwenOmni::trace(const QString& text) const {
    core::logLine(qwen::flowDebugPrefix(m_turn.turnId()) + text);
}

QCoro::Task<RealtimeSessionResponse> QwenOmni::resolveSessionURL(core::CancellationToken token) {
    co_return co_await m_connection.sessionCache().resolveSessionURL(token);
}

QCoro::Task<void> QwenOmni::startSession(QString instructions, core::CancellationToken token) {
    // A turn still open is closed first; closing goes through connectionClosing, which fails its
    // parked waiter with a cancellation.
    if (m_connection.state() != State::idle)
        closeTurn();

    // Eight upper-case hex digits from a random UUID, e.g. "3F2A9C1B", used to tell turns apart in
    // the trace.
    m_turn.setTurnId(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8));
    trace(u" startSession state="_s + stateName(m_connection.state()) + u" priorResultText.len="_s +
          characters(m_turn.resultText()) + u" instructions.len="_s + characters(instructions) +
          u" instructions.hash="_s + qwen::instructionsHash(instructions));
    // Kept for performHandshake, which builds the Omni session update from it while start() runs.
    m_instructions = std::move(instructions);
    co_await m_connection.start(token);
}

void QwenOmni::beginConnection(const RealtimeSessionResponse& session) {
    trace(u" resolvedURL token="_s + sessionTokenTail(session.url) + u" t="_s +
          sessionURLQueryValue(session.url, u"t"_s).value_or(u"-"_s) + u" expiresInSec="_s +
          QString::number(
              static_cast<qint64>(static_cast<double>(session.expiresAt) - m_clock.secondsSinceEpoch())));
    // Each new connection starts with fresh turn state and zeroed audio counters; reset() keeps
    // the turn id set by startSession.
    m_turn.reset();
    m_feedAudioChunkCount = 0;
    m_feedAudioByteCount = 0;
}

void QwenOmni::connectionOpening(const QUrl& url) {
    trace(u" ws.resume host="_s + (url.host().isEmpty() ? u"?"_s : url.host()) + u" path="_s + url.path());
}

QCoro::Task<void> QwenOmni::performHandshake(SocketPtr socket, core::CancellationToken token) {
    QPointer<QwenOmni> self(this);
    // The callbacks only write trace lines, and each checks `self` because the handshake may
    // report after the client is gone.
    qwen::HandshakeObserver observer{[self](const QJsonObject& first) {
                                         if (!self)
                                             return;
                                         const QJsonObject details = first.value(u"session"_s).toObject();
                                         const QString serverSessionID = qwen::stringMember(details, u"id"_s);
                                         self->trace(u" rx "_s + qwen::eventType(first) +
                                                     u" serverSessionId="_s +
                                                     (serverSessionID.isEmpty() ? u"-"_s : serverSessionID));
                                     },
                                     [self] {
                                         if (self)
                                             self->trace(u" rx session.updated"_s);
                                     },
                                     [self](const qwen::EventError& error) {
                                         if (self)
                                             self->trace(u" rx error (during handshake) code="_s +
                                                         error.code + u" msg="_s + error.message);
                                     }};
    const QString update = qwen::omniSessionUpdate(m_instructions);
    co_await qwen::handshake(m_clock, std::move(socket), u"Qwen Omni"_s, update, std::move(observer), token);
}

void QwenOmni::handshakeFailed(const std::exception_ptr& error) {
    trace(u" handshake FAILED error="_s + socketFailureText(error));
}

void QwenOmni::streamingBegins(qsizetype bufferedChunks) {
    trace(u" state→streaming pendingBufferedChunks="_s + QString::number(bufferedChunks));
}

void QwenOmni::bufferedAudioFlushed(const QList<QByteArray>& chunks) {
    qint64 bytes = 0;
    for (const QByteArray& chunk : chunks)
        bytes += chunk.size();
    // Flushed chunks join the fed totals, next to the chunks counted directly in feedAudio.
    m_feedAudioChunkCount += chunks.size();
    m_feedAudioByteCount += bytes;
    trace(u" flushedPreConnectBuffer chunks="_s + QString::number(chunks.size()) + u" bytes="_s +
          QString::number(bytes));
}

QCoro::Task<void> QwenOmni::sendEvent(SocketPtr socket, QString type) {
    co_await socket->sendText(qwen::plainEvent(qwen::eventID(m_clock), type));
}

QCoro::Task<void> QwenOmni::sendChunk(SocketPtr socket, QByteArray chunk, core::CancellationToken token) {
    co_await socket->sendText(qwen::audioAppendEvent(qwen::eventID(m_clock), chunk), token);
}

QCoro::Task<void> QwenOmni::sendResponseCreate(SocketPtr socket, std::optional<OutputLanguage> language) {
    QJsonObject event{{u"event_id"_s, qwen::eventID(m_clock)}, {u"type"_s, u"response.create"_s}};
    const std::optional<QString> instructions = language ? overrideInstructions(*language) : std::nullopt;
    if (instructions) {
        const QJsonObject response{{u"modalities"_s, QJsonArray{u"text"_s}},
                                   {u"instructions"_s, *instructions}};
        event.insert(u"response"_s, response);
    }
    // Records whether this request carried an override; a fallback request records false here.
    m_turn.setUsedOverride(instructions.has_value());
    // Nothing of the client is touched past this point: the fallback request may outlive it.
    const QString text = qwen::encodeEvent(event);
    co_await socket->sendText(text);
}

QCoro::Task<void> QwenOmni::sendFallbackResponseCreate(SocketPtr socket) {
    try {
        // A null language means no override, so the fallback request is a plain response.create.
        co_await sendResponseCreate(std::move(socket), std::nullopt);
    } catch (...) {
        // The result wait still ends: by an answer, a lost connection, the timer or a cleanup.
    }
}

QCoro::Task<void> QwenOmni::feedAudio(QByteArray chunk, core::CancellationToken token) {
    // Only chunks sent while streaming on an open socket are counted here; chunks buffered before
    // the connection are counted when flushed.
    if (m_connection.state() == State::streaming && m_connection.socket()) {
        ++m_feedAudioChunkCount;
        m_feedAudioByteCount += chunk.size();
    }
    // Not a coroutine itself: it hands back the connection's own send task.
    return m_connection.sendAudio(std::move(chunk), std::move(token));
}

QCoro::Task<QString> QwenOmni::finishAndGetResult(std::optional<OutputLanguage> language,
                                                  core::CancellationToken token) {
    // 16 kHz mono 16-bit PCM: 32000 bytes a second.
    core::logLine(QString::asprintf(
        "[FlowDebug] turn=%s finishAndGetResult state=%s fedChunks=%lld fedBytes=%lld approxAudioSec=%.2f "
        "lang=%s "
        "resultText.preFinish.len=%lld",
        qUtf8Printable(m_turn.turnId()), qUtf8Printable(stateName(m_connection.state())),
        static_cast<long long>(m_feedAudioChunkCount), static_cast<long long>(m_feedAudioByteCount),
        static_cast<double>(m_feedAudioByteCount) / 32000.0, qUtf8Printable(languageText(language)),
        static_cast<long long>(core::characterCount(m_turn.resultText()))));

    // The relay dropped the turn while the audio was going out: no result can come.
    if (m_connection.takeLostConnection()) {
        trace(u" finish connection-lost"_s);
        // Closed before throwing, so that the next turn starts from a closed connection.
        closeTurn();
        throw PelioError::asrFailed(u"WebSocket disconnected"_s);
    }
    // Idle or already stopping: no response is requested, and the text received so far is
    // returned.
    if (m_connection.state() != State::connecting && m_connection.state() != State::streaming) {
        trace(u" finish early-exit (state="_s + stateName(m_connection.state()) +
              u") returning resultText.len="_s + characters(m_turn.resultText()));
        // Copied before closeTurn, because closing resets the turn state through
        // connectionClosing.
        const QString kept = m_turn.resultText();
        closeTurn();
        co_return kept;
    }

    m_connection.setStopping();
    // Clears the progress flag and makes the single fallback available again for this response.
    m_turn.beginResponse();
    const SocketPtr socket = m_connection.socket();
    if (!socket) {
        trace(u" finish no-ws cleanup"_s);
        closeTurn();
        co_return QString();
    }

    // Parked before the requests go out, so that an answer arriving while they are sent is not missed.
    core::OneShot<QString> waiter;
    m_finalContinuation = waiter;
    QPointer<QwenOmni> self(this);
    // The guard is tied to the current connection; ensureCurrent throws when the turn was closed
    // while a send was suspended.
    const RealtimeConnection::Guard turn = m_connection.guard();

    trace(u" tx input_audio_buffer.commit"_s);
    try {
        co_await sendEvent(socket, u"input_audio_buffer.commit"_s);
    } catch (...) {
        // The wait below still gives an answer a chance.
    }
    // Closed while the commit went out (the waiter has been released with a cancellation).
    turn.ensureCurrent();
    trace(u" tx response.create override="_s + languageText(language));
    try {
        co_await sendResponseCreate(socket, language);
    } catch (...) {
        // As above.
    }
    // A destroyed client has already failed the waiter through the destructor; members must not be
    // touched.
    if (!self)
        throw core::CancellationError();

    const QString result = co_await waitForResult(waiter, resultTimeout, token);
    if (!self)
        throw core::CancellationError();
    trace(u" finish resolved resultText.len="_s + characters(result) + u" resultPreview="_s +
          qwen::tracePreview(result));
    // Also closes after success; connectionClosing then finds no waiter, because resolveFinal took
    // it out.
    closeTurn();
    co_return result;
}

QCoro::Task<void> QwenOmni::runResultTimer(QPointer<QwenOmni> self, core::Clock& clock,
                                           std::chrono::seconds timeout, core::OneShot<QString> waiter,
                                           core::CancellationToken token) {
    try {
        // A cancelled or failing sleep ends the timer silently; waitForResult cancels it as soon
        // as the wait ends.
        co_await clock.sleep(timeout, token);
    } catch (...) {
        co_return;
    }
    // Only the wait this timer belongs to: resumed already means somebody else answered it.
    if (self && !waiter.isResumed())
        self->resolveFinal(std::make_exception_ptr(PelioError::asrFailed(
            u"Qwen Omni response timed out ("_s + QString::number(timeout.count()) + u"s)"_s)));
}

QCoro::Task<QString> QwenOmni::waitForResult(core::OneShot<QString> waiter, std::chrono::seconds timeout,
                                             core::CancellationToken token) {
    QPointer<QwenOmni> self(this);
    core::CancellationSource timer;
    // Not awaited: the timer runs beside the wait, holding a handle to the same waiter.
    runResultTimer(self, m_clock, timeout, waiter, timer.token());
    std::exception_ptr failure;
    QString result;
    try {
        result = co_await waiter.wait(token);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled on every exit, so a finished turn's timer cannot fire resolveFinal into a later
    // turn's parked waiter.
    timer.cancel();
    // A caller that gave up leaves its spent waiter behind.
    if (self && m_finalContinuation && m_finalContinuation->isResumed())
        m_finalContinuation.reset();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

void QwenOmni::resolveFinal(std::exception_ptr error) {
    // Taken out first, so a second answer for the same turn, such as an error after delivery,
    // finds nothing and is ignored.
    auto waiter = std::exchange(m_finalContinuation, std::nullopt);
    if (!waiter)
        return;
    if (error)
        waiter->fail(error);
    else
        waiter->resume(m_turn.resultText());
}

void QwenOmni::messageReceived(const RealtimeSocket::Message& message, const SocketPtr& socket) {
    try {
        // handleEvent runs inside the try as well, so a PelioError raised while handling an event
        // is skipped the same way.
        handleEvent(qwen::parseServerMessage(message), socket);
    } catch (const PelioError&) {
        // Unreadable messages are skipped.
    }
}

void QwenOmni::connectionLost() {
    // Fails only a parked waiter; with none parked, this does nothing.
    resolveFinal(std::make_exception_ptr(PelioError::asrFailed(u"WebSocket disconnected"_s)));
}

void QwenOmni::handleEvent(const QJsonObject& event, const SocketPtr& socket) {
    const qwen::OmniTurn::Outcome outcome = m_turn.apply(event, m_connection.state());
    // The log lines are written before acting, so the trace shows each event ahead of its effect.
    for (const QString& line : outcome.logLines)
        core::logLine(line);
    switch (outcome.action) {
    case qwen::OmniTurn::Action::none:
        break;
    case qwen::OmniTurn::Action::deliver:
        resolveFinal();
        break;
    case qwen::OmniTurn::Action::fail:
        resolveFinal(std::make_exception_ptr(PelioError::asrFailed(outcome.failureMessage)));
        break;
    case qwen::OmniTurn::Action::retryWithoutOverride:
        // The waiter stays parked for the answer to this request.
        sendFallbackResponseCreate(socket);
        break;
    }
}

QCoro::Task<void> QwenOmni::cleanup() {
    closeTurn();
    co_return;
}

void QwenOmni::closeTurn() {
    // Closing the connection leads to connectionClosing, where the waiter, the turn state and the
    // counters are cleared.
    m_connection.close();
}

void QwenOmni::connectionClosing(State state) {
    trace(u" cleanup state="_s + stateName(state) + u" resultText.len="_s + characters(m_turn.resultText()) +
          u" fedChunks="_s + QString::number(m_feedAudioChunkCount) + u" fedBytes="_s +
          QString::number(m_feedAudioByteCount));
    // The turn id survives the reset, so trace lines written after closing still name the turn.
    m_turn.reset();
    m_feedAudioChunkCount = 0;
    m_feedAudioByteCount = 0;
    // A waiter still parked here means no answer arrived; its caller sees a cancellation.
    if (auto waiter = std::exchange(m_finalContinuation, std::nullopt))
        waiter->fail(core::CancellationError());
}

} // namespace pelio
