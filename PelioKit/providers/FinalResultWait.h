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
// error, a lost connection or a cleanup, whichever comes first, else by its timer. Each release resumes the
// parked caller at most once.
class FinalResultWait {
public:
    FinalResultWait();
    // A parked caller is released.
    ~FinalResultWait();
    FinalResultWait(const FinalResultWait&) = delete;
    FinalResultWait& operator=(const FinalResultWait&) = delete;

    // Parks the caller until release() or until `timeout` has passed on `clock`.
    QCoro::Task<void> wait(core::Clock& clock, std::chrono::milliseconds timeout);
    // Resumes the parked caller; nothing happens without one.
    void release();
    bool isParked() const;

private:
    struct Parked {
        std::optional<core::OneShot<>> waiter;
    };
    std::shared_ptr<Parked> m_parked;
};

} // namespace pelio
