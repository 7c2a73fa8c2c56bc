/*
 * Frames the bytes of one HTTP/1.x connection with a small state machine, without keeping any
 * body. Head bytes gather in m_line until the first blank line. finishHead then checks the head
 * and picks a fixed-length body, a chunked body or the next request. Chunk size lines go through
 * finishChunkSizeLine, and finishRequest resets the per-request counters. Every rejection goes
 * through refuse, which stores the refusal so that each later feed returns it unchanged. Body
 * bytes are counted only, and passBody lets a caller skip them by count alone.
 */
#include "HttpRequestFramer.h"

#include <QList>

#include <algorithm>

namespace lb {

namespace {

// A chunk size line, extensions included, that reaches this many bytes without ending in CRLF is
// refused.
constexpr qint64 maxChunkLineBytes = 1024;
// The HTTP parser behind the framer drops every header of a head that has more fields, or a longer field,
// than this; such a head must not get past the framer with a body the parser would not see.
constexpr qsizetype maxHeaderLineBytes = 8 * 1024;
// Counts the header fields after the request line; finishHead excludes the request line from the
// count.
constexpr qsizetype maxHeaderLines = 100;

// Letters, digits and these symbols make up an HTTP token; any other byte ends a method or field
// name.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// Empty text is not a token, so an empty method or an empty field name is refused.
bool isToken(QByteArrayView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Field values may hold tabs and any byte from space up, but no other control character.
bool isFieldValue(QByteArrayView text) {
    // Bytes from 0x80 up pass, while DEL and every byte below space except tab are refused.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// Strips only spaces and tabs, and only at the two ends; whitespace inside a value stays.
QByteArrayView trimmedSpaces(QByteArrayView value) {
    while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t'))
        value = value.sliced(1);
    while (!value.isEmpty() && (value.back() == ' ' || value.back() == '\t'))
        value.chop(1);
    return value;
}

// Returns -1 for a non-hex byte so the caller can refuse the size line.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

HttpRefusal badRequest(const char* message) { return {400, "bad_request", message}; }

// Splits on CRLF only, so a bare CR or LF stays inside a line where finishHead finds it. Text
// without CRLF still yields one line, so the list always has a first element.
QList<QByteArrayView> splitLines(QByteArrayView head) {
    QList<QByteArrayView> lines;
    while (true) {
        const qsizetype end = head.indexOf("\r\n");
        if (end < 0) {
            lines.append(head);
            return lines;
        }
        lines.append(head.first(end));
        head = head.sliced(end + 2);
    }
}

} // namespace

HttpRequestFramer::HttpRequestFramer(qint64 maxHeaderBytes, qint64 maxBodyBytes, HeadCheck checkHead)
    : m_maxHeaderBytes(maxHeaderBytes), m_maxBodyBytes(maxBodyBytes), m_checkHead(std::move(checkHead)) {}

// A started head and the gap between requests differ only in m_line. Skipped blank lines never
// enter m_line, so a client that sent only CRLFs is still between requests. Every other
// non-refused state, chunk lines included, counts as body.
HttpRequestFramer::Phase HttpRequestFramer::phase() const {
    switch (m_state) {
    case State::refused:
        return Phase::refused;
    case State::head:
        return m_line.isEmpty() ? Phase::betweenRequests : Phase::head;
    default:
        return Phase::body;
    }
}

// Non-zero only in the two states where bytes are taken unseen; in chunk line states each byte
// must be looked at.
qint64 HttpRequestFramer::bodyBytesAhead() const {
    return m_state == State::fixedBody || m_state == State::chunkData ? m_remaining : 0;
}

// The end of a fixed body completes the request. The end of a chunk's data instead leaves the CRLF
// after it still to be checked.
void HttpRequestFramer::passBody(qint64 count) {
    Q_ASSERT(count <= bodyBytesAhead());
    m_remaining -= count;
    m_requestBytes += count;
    if (m_remaining > 0)
        return;
    if (m_state == State::fixedBody)
        finishRequest();
    else
        m_state = State::chunkDataEnd;
}

// squeeze releases the head buffer's capacity, since a refused stream is never read again.
std::optional<HttpRefusal> HttpRequestFramer::refuse(HttpRefusal refusal) {
    m_state = State::refused;
    m_line.clear();
    m_line.squeeze();
    m_refusal = std::move(refusal);
    return m_refusal;
}

// One pass over the bytes: head and line states take one byte per step, body states a whole run.
// Several pipelined requests in one call are framed in turn, because finishRequest returns to
// State::head. Bytes after a refusal are never examined.
std::optional<HttpRefusal> HttpRequestFramer::feed(QByteArrayView bytes) {
    if (m_refusal)
        return m_refusal;
    qsizetype i = 0;
    while (i < bytes.size()) {
        switch (m_state) {
        case State::head: {
            const char c = bytes[i++];
            // Empty lines before a request line are skipped, as HTTP allows.
            if (m_line.isEmpty() && (c == '\r' || c == '\n'))
                break;
            // Counted only after the blank-line skip, so CRLFs sent before a request are not part
            // of its size.
            ++m_requestBytes;
            m_line.append(c);
            // The end test comes before the size test. A head whose last byte both completes
            // CRLFCRLF and reaches maxHeaderBytes is therefore accepted; only an unfinished head
            // at that size gets 431. A double bare LF is refused rather than taken as an end.
            if (m_line.endsWith("\r\n\r\n")) {
                if (auto refusal = finishHead())
                    return refusal;
            } else if (m_line.endsWith("\n\n")) {
                return refuse(badRequest("A line of the request ends without a carriage return"));
            } else if (m_line.size() >= m_maxHeaderBytes) {
                return refuse({431, "header_too_large", "The request's header section is too large"});
            }
            break;
        }
        case State::fixedBody:
        case State::chunkData: {
            // Takes the smaller of what the body or chunk still needs and what is left of this
            // call. For example, with 100 remaining and 40 bytes left it takes 40 and stays in the
            // body state.
            const qint64 take = std::min<qint64>(m_remaining, bytes.size() - i);
            i += take;
            passBody(take);
            break;
        }
        // Gathers exactly the two bytes after a chunk's data; anything but CRLF means the data did
        // not match its declared size.
        case State::chunkDataEnd: {
            ++m_requestBytes;
            m_line.append(bytes[i++]);
            if (m_line.size() == 2) {
                if (m_line != "\r\n")
                    return refuse(badRequest("A chunk does not end where its size says"));
                m_line.clear();
                m_state = State::chunkSize;
            }
            break;
        }
        case State::chunkSize: {
            ++m_requestBytes;
            m_line.append(bytes[i++]);
            if (m_line.endsWith("\r\n")) {
                if (auto refusal = finishChunkSizeLine())
                    return refusal;
            } else if (m_line.size() >= maxChunkLineBytes) {
                return refuse(badRequest("A chunk size line is too long"));
            }
            break;
        }
        // After the zero-size chunk only an empty trailer section, one CRLF, is accepted; the
        // first bytes of a trailer field differ from it and are refused.
        case State::lastChunkEnd: {
            ++m_requestBytes;
            m_line.append(bytes[i++]);
            if (m_line.size() == 2) {
                if (m_line != "\r\n")
                    return refuse(badRequest("Trailers after a chunked body are not accepted"));
                finishRequest();
            }
            break;
        }
        case State::refused:
            return m_refusal;
        }
    }
    return std::nullopt;
}

// The checks run in a fixed order: line endings, request line, version, field count, each field,
// Host, framing headers, length, the head check and the body limit. The first failing check
// decides the refusal.
std::optional<HttpRefusal> HttpRequestFramer::finishHead() {
    const QList<QByteArrayView> lines = splitLines(QByteArrayView(m_line).chopped(4));
    for (const QByteArrayView line : lines) {
        // Any CR or LF still inside a line after splitting on CRLF is a bare one.
        if (line.contains('\r') || line.contains('\n'))
            return refuse(badRequest("A line of the request ends without a carriage return"));
    }

    // Request line: method, origin-form target and version, one space apart.
    const QByteArrayView requestLine = lines.first();
    const qsizetype firstSpace = requestLine.indexOf(' ');
    const qsizetype lastSpace = requestLine.lastIndexOf(' ');
    // Needs a non-empty method and target. For "GET / HTTP/1.1" the spaces sit at 3 and 5, so the
    // target is the one byte at 4. With a single space, first equals last and the line is refused.
    if (firstSpace <= 0 || lastSpace <= firstSpace + 1)
        return refuse(badRequest("The request line is malformed"));
    HttpRequestHead head;
    head.method = requestLine.first(firstSpace).toByteArray();
    head.target = requestLine.sliced(firstSpace + 1, lastSpace - firstSpace - 1).toByteArray();
    const QByteArrayView version = requestLine.sliced(lastSpace + 1);
    if (!isToken(head.method))
        return refuse(badRequest("The request method is malformed"));
    // Only paths: an absolute URL as target would name a host of its own beside the Host header.
    if (!head.target.startsWith('/') || head.target.contains(' ') ||
        !std::all_of(head.target.begin(), head.target.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
        return refuse(badRequest("The request target must be a path"));
    // Compared exactly and case-sensitively, so any other version string is answered 505.
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refuse({505, "http_version_not_supported", "Only HTTP/1.1 and HTTP/1.0 are served"});

    if (lines.size() - 1 > maxHeaderLines)
        return refuse({431, "header_too_large", "The request has too many header fields"});
    int hostCount = 0;
    int lengthCount = 0;
    bool saysClose = false;
    bool saysKeepAlive = false;
    std::optional<QByteArrayView> transferEncoding;
    QByteArrayView contentLength;
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const QByteArrayView line = lines.at(n);
        if (line.startsWith(' ') || line.startsWith('\t'))
            return refuse(badRequest("Folded header lines are not accepted"));
        // A single field line longer than the parser behind accepts is refused here, before its
        // body would slip past unseen.
        if (line.size() > maxHeaderLineBytes)
            return refuse({431, "header_too_large", "A header field of the request is too large"});
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.first(colon)))
            return refuse(badRequest("A header line is malformed"));
        const QByteArrayView name = line.first(colon);
        const QByteArrayView value = trimmedSpaces(line.sliced(colon + 1));
        if (!isFieldValue(value))
            return refuse(badRequest("A header value holds control characters"));
        // Field names match without regard to case. Each Host is counted, so a second one is
        // refused below even when equal.
        if (name.compare("Host", Qt::CaseInsensitive) == 0) {
            ++hostCount;
            head.host = value.toByteArray();
        } else if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            ++lengthCount;
            contentLength = value;
        } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
            // Connection holds a comma-separated list, and each option is trimmed before matching.
            for (const QByteArray& option : value.toByteArray().split(',')) {
                saysClose = saysClose || option.trimmed().compare("close", Qt::CaseInsensitive) == 0;
                saysKeepAlive = saysKeepAlive || option.trimmed().compare("keep-alive", Qt::CaseInsensitive) == 0;
            }
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            // A second Transfer-Encoding is refused even when its value repeats the first.
            if (transferEncoding)
                return refuse(badRequest("Transfer-Encoding is given more than once"));
            transferEncoding = value;
        }
    }
    // close wins over keep-alive. HTTP/1.0 closes unless it asks for keep-alive.
    head.closeAfter = saysClose || (version == "HTTP/1.0" && !saysKeepAlive);
    if (hostCount != 1)
        return refuse({400, "invalid_host", "A request needs exactly one Host header"});
    if (lengthCount > 1)
        return refuse(badRequest("Content-Length is given more than once"));
    if (transferEncoding && lengthCount > 0)
        return refuse(badRequest("A request cannot carry both Content-Length and Transfer-Encoding"));
    // Only a lone "chunked" on HTTP/1.1 is served, so "gzip, chunked" or any Transfer-Encoding on
    // HTTP/1.0 gets 501. From here on, Transfer-Encoding means chunked.
    if (transferEncoding && (version != "HTTP/1.1" || transferEncoding->compare("chunked", Qt::CaseInsensitive) != 0))
        return refuse({501, "unsupported_transfer_encoding", "Only chunked transfer encoding is supported"});

    // The declared length, saturated just above the limit so that no count of digits can overflow it.
    qint64 length = 0;
    if (lengthCount == 1) {
        if (contentLength.isEmpty())
            return refuse(badRequest("Content-Length is not a number"));
        for (const char c : contentLength) {
            if (c < '0' || c > '9')
                return refuse(badRequest("Content-Length is not a number"));
            // With maxBodyBytes 1048576 each step caps at 1048577, so a twenty-digit value stays
            // there instead of overflowing and gets 413 below.
            length = std::min(length * 10 + (c - '0'), m_maxBodyBytes + 1);
        }
    }

    // The head check runs before the length limit, so its refusal wins over a 413 on the same
    // head.
    if (m_checkHead) {
        if (auto refusal = m_checkHead(head))
            return refuse(*refusal);
    }
    if (length > m_maxBodyBytes)
        return refuse({413, "payload_too_large", "The request body is larger than this service accepts"});

    // A head without Transfer-Encoding and with length 0 completes its request at once.
    m_line.clear();
    m_bodyBytes = 0;
    if (transferEncoding) {
        m_state = State::chunkSize;
    } else if (length > 0) {
        m_remaining = length;
        m_state = State::fixedBody;
    } else {
        finishRequest();
    }
    return std::nullopt;
}

std::optional<HttpRefusal> HttpRequestFramer::finishChunkSizeLine() {
    QByteArrayView line = QByteArrayView(m_line).chopped(2);
    if (line.contains('\r') || line.contains('\n'))
        return refuse(badRequest("A line of the request ends without a carriage return"));
    // Chunk extensions after ';' are ignored; only the digits before them, trimmed of spaces and
    // tabs, are read.
    const qsizetype extension = line.indexOf(';');
    const QByteArrayView digits = trimmedSpaces(extension < 0 ? line : line.first(extension));
    if (digits.isEmpty())
        return refuse(badRequest("A chunk size is missing"));
    qint64 size = 0;
    for (const char c : digits) {
        const int value = hexValue(c);
        if (value < 0)
            return refuse(badRequest("A chunk size is not hexadecimal"));
        // Each size saturates at max+1, so the running total stays at most 2*max+1 before the
        // check below refuses it.
        size = std::min(size * 16 + value, m_maxBodyBytes + 1);
    }
    // Added at the size line, before any data arrives. With a limit of 1000, chunks of 0x258 (600)
    // and 0x1F4 (500) are refused at the second size line.
    m_bodyBytes += size;
    if (m_bodyBytes > m_maxBodyBytes)
        return refuse({413, "payload_too_large", "The request body is larger than this service accepts"});
    m_line.clear();
    if (size == 0) {
        m_state = State::lastChunkEnd;
    } else {
        m_remaining = size;
        m_state = State::chunkData;
    }
    return std::nullopt;
}

// m_bodyBytes is not reset here; finishHead resets it for the next request's body.
void HttpRequestFramer::finishRequest() {
    m_line.clear();
    m_remaining = 0;
    m_requestBytes = 0;
    ++m_requestsCompleted;
    m_state = State::head;
}

} // namespace lb
