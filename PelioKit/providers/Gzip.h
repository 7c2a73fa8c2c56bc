#pragma once

#include <QByteArray>

namespace pelio::gzip {

// The gzip wrapper of the deflate format, through zlib, as the Doubao frames carry it.
// Both throw PelioError.asrFailed with the zlib return code in decimal: "deflateInit2 failed: <code>",
// "gzip deflate failed: <code>", "inflateInit2 failed: <code>", "gzip inflate failed: <code>".

// One deflate call with Z_FINISH into a buffer sized by deflateBound (level -1, window bits 31, memory
// level 9, default strategy).
QByteArray compress(const QByteArray& data);

// Inflates a gzip (or zlib) stream in 65,536-byte steps.
QByteArray decompress(const QByteArray& data);

} // namespace pelio::gzip
