#pragma once

#include <QDateTime>

namespace lb {

// Wall time for every expiry decision of the stand-in (tokens, codes, links), so tests can move time on
// without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMs() const = 0;
    qint64 nowSeconds() const { return nowMs() / 1000; }
};

class SystemClock final : public Clock {
public:
    qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};

} // namespace lb
