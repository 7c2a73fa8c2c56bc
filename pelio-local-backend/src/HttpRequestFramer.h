#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <optional>

namespace lb {

// Why a request is answered before it is read to its end.
struct HttpRefusal {
    int status = 400;
    QByteArray error;   // short code for the JSON body
    QByteArray message; // one sentence for a person
};

// What the framer learns from a request's head, for the checks that run before its body is read.
struct HttpRequestHead {
    QByteArray method;
    QByteArray target;
    QByteArray host;
    bool closeAfter = false; // "Connection: close", or HTTP/1.0 without "keep-alive"
};

// Follows the bytes of one HTTP/1.1 connection as they arrive and tells where each request's head and body
// end, so that limits apply before anything is buffered: a head over `maxHeaderBytes` is refused (431) as
// soon as that many bytes came without its end, a declared Content-Length over `maxBodyBytes` (413) as soon
// as the head is complete, a chunked body (413) as soon as its chunks add up to more. The HTTP parser behind
// it reads the same bytes; whatever the two could frame differently (two lengths, a length and chunks,
// trailers, folded lines, bare line feeds, a header line or count over that parser's own limits) is
// refused rather than guessed. Keeps at most one head (or chunk line) in memory, never a body.
class HttpRequestFramer {
public:
    enum class Phase { betweenRequests, head, body, refused };
    using HeadCheck = std::function<std::optional<HttpRefusal>(const HttpRequestHead&)>;

    // `checkHead` runs on each complete head before its body is read; a refusal it returns ends the stream.
    HttpRequestFramer(qint64 maxHeaderBytes, qint64 maxBodyBytes, HeadCheck checkHead = {});

    // Takes the next bytes of the stream; a refusal ends it (later calls return the same refusal).
    std::optional<HttpRefusal> feed(QByteArrayView bytes);

    // Body bytes the framer would take next without looking at them (the rest of a Content-Length body or
    // of a chunk), and a way to hand it such bytes by count alone.
    qint64 bodyBytesAhead() const;
    void passBody(qint64 count);

    Phase phase() const;
    // Bytes of the request in progress received so far (head and body as sent); 0 between requests.
    qint64 bytesOfCurrentRequest() const { return m_requestBytes; }
    qint64 requestsCompleted() const { return m_requestsCompleted; }

private:
    enum class State { head, fixedBody, chunkSize, chunkData, chunkDataEnd, lastChunkEnd, refused };

    std::optional<HttpRefusal> refuse(HttpRefusal refusal);
    std::optional<HttpRefusal> finishHead();
    std::optional<HttpRefusal> finishChunkSizeLine();
    void finishRequest();

    qint64 m_maxHeaderBytes;
    qint64 m_maxBodyBytes;
    HeadCheck m_checkHead;

    State m_state = State::head;
    QByteArray m_line;         // head so far, chunk-size line, or the line end after a chunk
    qint64 m_remaining = 0;    // bytes left of a fixed body or of the current chunk
    qint64 m_bodyBytes = 0;    // decoded body bytes of the current request
    qint64 m_requestBytes = 0;
    qint64 m_requestsCompleted = 0;
    std::optional<HttpRefusal> m_refusal;
};

} // namespace lb
