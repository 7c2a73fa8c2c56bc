/*
 * One mutex guards both the stdout writes and the observer slot, so lines never interleave.
 */
#include "Log.h"

#include <cstdio>
#include <mutex>

namespace pelio::core {

namespace {
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}
LogObserver& observer() {
    static LogObserver instance;
    return instance;
}
} // namespace

void logLine(const QString& line) {
    // The newline is appended before locking, so each line goes out in one write.
    const QByteArray utf8 = line.toUtf8() + '\n';
    std::lock_guard lock(logMutex());
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fflush(stdout);
    // The observer runs under the lock, so it must not log.
    if (observer())
        observer()(line);
}

LogObserver setLogObserver(LogObserver newObserver) {
    std::lock_guard lock(logMutex());
    return std::exchange(observer(), std::move(newObserver));
}

} // namespace pelio::core
