#include "Gzip.h"

#include "app/PelioError.h"

#include <zlib.h>

using namespace Qt::StringLiterals;

namespace pelio::gzip {

namespace {
constexpr int gzipWindowBits = 15 + 16;
constexpr int autoDetectWindowBits = 15 + 32;
constexpr int memoryLevel = 9;
constexpr qsizetype inflateStep = 65536;

PelioError zlibFailure(const QString& what, int code) {
    return PelioError::asrFailed(what + QString::number(code));
}
} // namespace

QByteArray compress(const QByteArray& data) {
    z_stream stream{};
    int code = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, memoryLevel,
                            Z_DEFAULT_STRATEGY);
    if (code != Z_OK)
        throw zlibFailure(u"deflateInit2 failed: "_s, code);

    const uLong bound = deflateBound(&stream, static_cast<uLong>(data.size()));
    QByteArray output(static_cast<qsizetype>(bound), Qt::Uninitialized);
    // zlib never writes through next_in.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(bound);
    code = deflate(&stream, Z_FINISH);
    const auto produced = static_cast<qsizetype>(stream.total_out);
    deflateEnd(&stream);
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
        filled = stream.avail_out == 0;
    } while (code == Z_OK && (stream.avail_in > 0 || filled));
    inflateEnd(&stream);

    if (code == Z_STREAM_END || (code == Z_OK && stream.avail_in == 0))
        return output;
    throw zlibFailure(u"gzip inflate failed: "_s, code);
}

} // namespace pelio::gzip
