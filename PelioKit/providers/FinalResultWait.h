#pragma once

#include "core/OneShot.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace pelio {
namespace core {
class Clock;
}

// The recognisers' wait for the final result at the end of the audio: released by the final result, an
// error, a lost connection or a cleanup, whichever comes first, else by its timer. A release that comes
// before anybody waits is kept: the result may arrive while the end of the audio is still being sent, and
// nothing more comes after it, so a later wait returns at once. Each release resumes the parked caller at
// most once.
class FinalResultWait {
public:
    FinalResultWait();
    // A parked caller is released.
    ~FinalResultWait();
    FinalResultWait(const FinalResultWait&) = delete;
    FinalResultWait& operator=(const FinalResultWait&) = delete;

    // Returns at once when released since the last rearm(); else parks the caller until release() or until
    // `timeout` has passed on `clock`.
    QCoro::Task<void> wait(core::Clock& clock, std::chrono::milliseconds timeout);
    // Resumes the parked caller, or else lets the next wait return at once.
    void release();
    // Forgets an earlier release: for a new recognition.
    void rearm();
    bool isParked() const;

private:
    struct Parked {
        std::optional<core::OneShot<>> waiter;
        bool released = false;
    };
    std::shared_ptr<Parked> m_parked;
};

} // namespace pelio
