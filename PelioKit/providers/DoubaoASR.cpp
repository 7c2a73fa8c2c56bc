#include "DoubaoASR.h"

#include "DoubaoFrame.h"

#include "app/PelioError.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/Race.h"
#include "platform/PlatformIdentity.h"

#include <QPointer>
#include <QUuid>

#include <exception>
#include <utility>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
std::shared_ptr<RealtimeSocket> makeSocket(const RealtimeSocketOptions& options) {
    return std::shared_ptr<RealtimeSocket>(new RealtimeSocket(options), [](RealtimeSocket* socket) {
        socket->close();
        socket->deleteLater();
    });
}
} // namespace

DoubaoASR::DoubaoASR(APIClient& api, core::Clock& clock, RealtimeSocketOptions socketOptions, QObject* parent)
    : QObject(parent), m_clock(clock), m_socketOptions(std::move(socketOptions)),
      m_sessionCache(api, clock, RealtimeSessionConfig::doubaoASR()) {}

DoubaoASR::~DoubaoASR() {
    m_partialCallback = {};
    if (m_finalContinuation)
        m_finalContinuation->resume();
    if (m_streamContinuation)
        m_streamContinuation->finish();
}

QString DoubaoASR::userID() {
    return u"pelio-"_s + platform::clientPlatformSlug;
}

QCoro::Task<void> DoubaoASR::seedSession(RealtimeSessionResponse session) {
    m_sessionCache.seedSession(session);
    co_return;
}

QCoro::Task<TranscriptStream> DoubaoASR::startStreaming(PartialCallback partialCallback,
                                                        core::CancellationToken token) {
    if (m_state != State::idle)
        co_await cleanup();

    const RealtimeSessionResponse session = co_await m_sessionCache.resolveSessionURL(token);

    m_fullTranscript.clear();
    m_currentSentence.clear();
    m_pendingAudio.clear();
    m_partialCallback = std::move(partialCallback);
    m_state = State::connecting;
    const quint64 generation = ++m_streamGeneration;
    const QString connectID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    std::exception_ptr failure;
    SocketPtr socket;
    try {
        const QUrl url = m_sessionCache.validateSession(session);
        socket = makeSocket(m_socketOptions);
        m_webSocketTask = socket;
        socket->open(url, {{"X-Api-Connect-Id", connectID.toUtf8()}});
        co_await socket->sendBinary(doubao::buildFullClientRequest(userID()), token);
        co_await waitForHandshake(socket, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cleanup while the handshake ran has abandoned this start.
    if (!failure && (m_streamGeneration != generation || m_webSocketTask != socket))
        failure = std::make_exception_ptr(core::CancellationError());
    if (failure) {
        if (m_streamGeneration == generation)
            co_await cleanup();
        std::rethrow_exception(failure);
    }

    m_state = State::streaming;
    if (!m_pendingAudio.isEmpty()) {
        const QByteArray joined = std::exchange(m_pendingAudio, {});
        try {
            co_await socket->sendBinary(doubao::buildAudioFrame(joined, false));
        } catch (...) {
            // The recording goes on; later chunks report their own failures.
        }
    }

    receiveLoop(socket);

    QPointer<DoubaoASR> self(this);
    auto ends = TranscriptStreamProducer::make([self, generation](TranscriptStreamTermination) {
        DoubaoASR* context = self.data();
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context,
            [self, generation] {
                DoubaoASR* asr = self.data();
                if (asr && asr->m_streamGeneration == generation)
                    asr->cleanup();
            },
            Qt::QueuedConnection);
    });
    m_streamContinuation = ends.second;
    co_return ends.first;
}

QCoro::Task<void> DoubaoASR::waitForHandshake(SocketPtr socket, core::CancellationToken token) {
    // Named, not a temporary inside the co_await: GCC 12 mishandles the lifetime of such temporaries.
    auto receiveOne = [socket](core::CancellationToken t) { return socket->receive(t); };
    auto message = co_await core::withTimeout(m_clock, handshakeTimeout, std::move(receiveOne), token);
    if (!message)
        throw PelioError::asrFailed(u"Doubao ASR connection timed out (10s)"_s);
    if (!message->binary)
        throw PelioError::asrFailed(u"Unexpected handshake message format"_s);
    const auto kind = doubao::messageType(message->data);
    if (!kind)
        throw PelioError::asrFailed(u"Invalid Doubao handshake response"_s);
    if (*kind == doubao::type::fullServerResponse)
        co_return;
    if (*kind == doubao::type::errorMessage) {
        core::logLine(doubao::errorFrameLogLine(message->data));
        finishStreams();
        throw PelioError::asrFailed(u"Doubao ASR handshake failed"_s);
    }
    throw PelioError::asrFailed(u"Unexpected handshake message type: 0x"_s + QString::number(*kind, 16));
}

QCoro::Task<void> DoubaoASR::sendAudio(QByteArray chunk, core::CancellationToken token) {
    if (m_state == State::connecting) {
        m_pendingAudio.append(chunk);
        co_return;
    }
    if (m_state == State::streaming && m_webSocketTask) {
        SocketPtr socket = m_webSocketTask;
        co_await socket->sendBinary(doubao::buildAudioFrame(chunk, false), token);
    }
}

QCoro::Task<void> DoubaoASR::receiveLoop(SocketPtr socket) {
    QPointer<DoubaoASR> self(this);
    while (true) {
        std::optional<RealtimeSocket::Message> message;
        QString failure;
        try {
            message = co_await socket->receive();
        } catch (const PelioError& error) {
            failure = error.message().value_or(QString::fromUtf8(error.what()));
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        // The recogniser is gone, or this connection was closed and perhaps replaced.
        if (!self || m_webSocketTask != socket)
            co_return;
        if (!message) {
            if (m_state == State::connecting || m_state == State::streaming)
                core::logLine(u"[DoubaoASR] WebSocket error: "_s + failure);
            finishStreams();
            co_return;
        }
        handleServerFrame(message->data);
        if (m_state != State::streaming && m_state != State::stopping)
            co_return;
    }
}

void DoubaoASR::handleServerFrame(const QByteArray& frame) {
    const doubao::ServerFrame reading = doubao::readServerFrame(frame);
    if (!reading.logLine.isEmpty())
        core::logLine(reading.logLine);
    if (reading.text)
        handleResult(*reading.text);
    if (reading.ends)
        finishStreams();
}

void DoubaoASR::handleResult(const QString& text) {
    m_fullTranscript = text;
    m_currentSentence.clear();
    const QString live = QString(m_fullTranscript + m_currentSentence).trimmed();
    if (m_partialCallback)
        m_partialCallback(live);
    if (m_streamContinuation)
        m_streamContinuation->yield(live);
}

void DoubaoASR::finishStreams() {
    if (m_finalContinuation) {
        core::OneShot<> waiter = *m_finalContinuation;
        m_finalContinuation.reset();
        waiter.resume();
    }
    if (m_streamContinuation)
        m_streamContinuation->finish();
}

QCoro::Task<QString> DoubaoASR::stopStreaming() {
    if (m_state == State::connecting || m_state == State::streaming) {
        m_state = State::stopping;
        if (SocketPtr socket = m_webSocketTask) {
            try {
                co_await socket->sendBinary(doubao::endOfAudioFrame());
            } catch (...) {
                // The wait below still gives a result already on its way a chance.
            }
        }
        co_await waitForFinalWithTimeout(finalResultTimeout);
    }
    const QString result = QString(m_fullTranscript + m_currentSentence).trimmed();
    co_await cleanup();
    co_return result;
}

QCoro::Task<void> DoubaoASR::finalTimer(std::chrono::milliseconds timeout, core::CancellationToken token) {
    QPointer<DoubaoASR> self(this);
    try {
        co_await m_clock.sleep(timeout, token);
    } catch (...) {
        co_return;
    }
    if (self)
        self->finishStreams();
}

QCoro::Task<void> DoubaoASR::waitForFinalWithTimeout(std::chrono::milliseconds timeout) {
    core::CancellationSource timer;
    finalTimer(timeout, timer.token());
    core::OneShot<> waiter;
    m_finalContinuation = waiter;
    co_await waiter.wait();
    timer.cancel();
}

QCoro::Task<void> DoubaoASR::cleanup() {
    closeConnection();
    co_return;
}

void DoubaoASR::closeConnection() {
    SocketPtr socket = std::exchange(m_webSocketTask, {});
    m_state = State::idle;
    m_pendingAudio.clear();
    m_partialCallback = {};
    if (auto producer = std::exchange(m_streamContinuation, std::nullopt))
        producer->finish();
    if (m_finalContinuation) {
        core::OneShot<> waiter = *m_finalContinuation;
        m_finalContinuation.reset();
        waiter.resume();
    }
    if (socket)
        socket->close();
}

} // namespace pelio
