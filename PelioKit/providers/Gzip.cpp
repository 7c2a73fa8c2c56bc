/*
 * Wraps zlib for the gzip payloads of the Doubao frames. compress reuses one thread-local deflate
 * stream: it resets the stream on each call, initialises it again when the reset fails, and
 * deflates everything in a single call. decompress uses a new inflate stream on each call and
 * grows its output in fixed steps. Every zlib failure becomes a PelioError carrying the zlib code.
 */
#include "Gzip.h"

#include "app/PelioError.h"

#include <zlib.h>

using namespace Qt::StringLiterals;

namespace pelio::gzip {

namespace {
// Adding 16 to the 15-bit window asks zlib for a gzip wrapper; adding 32 lets inflate detect a
// zlib or a gzip header.
constexpr int gzipWindowBits = 15 + 16;
constexpr int autoDetectWindowBits = 15 + 32;
constexpr int memoryLevel = 9;
constexpr qsizetype inflateStep = 65536;

PelioError zlibFailure(const QString& what, int code) {
    return PelioError::asrFailed(what + QString::number(code));
}
} // namespace

namespace {
// One deflate stream per thread, reset before each use: a reset stream produces the same bytes as a newly
// initialised one, without allocating and clearing zlib's tables for every 100 ms chunk (half the cost).
class DeflateStream {
public:
    DeflateStream() = default;
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;
    ~DeflateStream() {
        if (m_ready)
            deflateEnd(&m_stream);
    }

    // The stream, ready for a new gzip member. Throws PelioError "deflateInit2 failed: <code>".
    z_stream& fresh() {
        if (m_ready) {
            const int code = deflateReset(&m_stream);
            if (code == Z_OK)
                return m_stream;
            // A failed reset ends the stream and falls through to a full deflateInit2, so a
            // half-reset stream is never used.
            deflateEnd(&m_stream);
            m_ready = false;
        }
        m_stream = z_stream{};
        const int code = deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, memoryLevel,
                                      Z_DEFAULT_STRATEGY);
        if (code != Z_OK)
            throw zlibFailure(u"deflateInit2 failed: "_s, code);
        m_ready = true;
        return m_stream;
    }

private:
    z_stream m_stream{};
    bool m_ready = false;
};
} // namespace

QByteArray compress(const QByteArray& data) {
    thread_local DeflateStream deflater;
    z_stream& stream = deflater.fresh();

    // deflateBound is an upper bound for this input, so one Z_FINISH call has room to finish; any
    // result other than Z_STREAM_END throws.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    QByteArray output(static_cast<qsizetype>(bound), Qt::Uninitialized);
    // zlib never writes through next_in.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(bound);
    const int code = deflate(&stream, Z_FINISH);
    // deflateReset zeroes total_out, so this counts only the current member.
    const auto produced = static_cast<qsizetype>(stream.total_out);
    if (code != Z_STREAM_END)
        throw zlibFailure(u"gzip deflate failed: "_s, code);
    output.truncate(produced);
    return output;
}

QByteArray decompress(const QByteArray& data) {
    z_stream stream{};
    int code = inflateInit2(&stream, autoDetectWindowBits);
    if (code != Z_OK)
        throw zlibFailure(u"inflateInit2 failed: "_s, code);

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    QByteArray output;
    bool filled = false;
    do {
        const qsizetype start = output.size();
        output.resize(start + inflateStep);
        stream.next_out = reinterpret_cast<Bytef*>(output.data() + start);
        stream.avail_out = static_cast<uInt>(inflateStep);
        code = inflate(&stream, Z_NO_FLUSH);
        const qsizetype produced = inflateStep - static_cast<qsizetype>(stream.avail_out);
        output.resize(start + produced);
        // A step that fills completely may leave output pending, so the loop goes on while input
        // remains or the last step filled. For example, 100,000 inflated bytes take two steps:
        // 65,536 bytes, then 34,464.
        filled = stream.avail_out == 0;
    } while (code == Z_OK && (stream.avail_in > 0 || filled));
    inflateEnd(&stream);

    // When the input runs out before the end marker, a Z_OK result still returns the bytes
    // produced; any other result throws after the stream is freed.
    if (code == Z_STREAM_END || (code == Z_OK && stream.avail_in == 0))
        return output;
    throw zlibFailure(u"gzip inflate failed: "_s, code);
}

} // namespace pelio::gzip
