/*
 * Implements the shared state behind tokens, sources and registrations: an atomic flag plus a
 * mutex-guarded list of callbacks keyed by ids that start at 1. Sources and tokens share that
 * state, while registrations hold it only weakly, so they never keep it alive. A source built from
 * a parent token registers a callback on the parent that cancels its own state.
 */
#include "Cancellation.h"

#include <QtGlobal>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace pelio::core {

namespace detail {
struct CancellationState {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    quint64 nextId = 1;
    std::vector<std::pair<quint64, std::function<void()>>> callbacks;

    void cancel() {
        std::vector<std::pair<quint64, std::function<void()>>> toRun;
        {
            std::lock_guard lock(mutex);
            // The exchange makes cancel idempotent: only the first call takes the callbacks, and
            // later calls return with nothing to run.
            if (cancelled.exchange(true))
                return;
            // Callbacks are swapped out and run after the lock is released, so a callback may
            // register or unregister on this same state without deadlocking on the non-recursive
            // mutex.
            toRun.swap(callbacks);
        }
        for (auto& entry : toRun)
            entry.second();
    }
};
} // namespace detail

bool isCancellation(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        // The exception is rethrown only to test its dynamic type; any other exception counts as
        // no cancellation.
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::CancellationState> state, quint64 id)
    : m_state(std::move(state)), m_id(id) {}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        // This object's own callback is unregistered before it adopts the other one.
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
    // Nothing is erased when the state is already gone or the id is 0, which marks an empty
    // registration.
    if (auto state = m_state.lock(); state && m_id != 0) {
        std::lock_guard lock(state->mutex);
        std::erase_if(state->callbacks, [this](const auto& entry) { return entry.first == m_id; });
    }
    m_state.reset();
    m_id = 0;
}

bool CancellationToken::isCancelled() const { return m_state && m_state->cancelled.load(); }

void CancellationToken::throwIfCancelled() const {
    if (isCancelled())
        throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
    if (!m_state)
        return {};
    {
        std::lock_guard lock(m_state->mutex);
        // The flag is tested under the same mutex that cancel() takes, so a callback is either in
        // the list before the swap or runs below, never lost and never run twice.
        if (!m_state->cancelled.load()) {
            const quint64 id = m_state->nextId++;
            m_state->callbacks.emplace_back(id, std::move(callback));
            return CancellationRegistration(m_state, id);
        }
    }
    // Already cancelled: the callback runs here, on the caller's thread, outside the lock, and the
    // returned registration is empty.
    callback();
    return {};
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancellationState>()) {}

CancellationSource::CancellationSource(const CancellationToken& parent) : CancellationSource() {
    // The capture is weak, so the parent's callback list does not keep this source's state alive.
    std::weak_ptr<detail::CancellationState> weak = m_state;
    m_parentLink = std::make_shared<CancellationRegistration>(parent.onCancel([weak] {
        if (auto state = weak.lock())
            state->cancel();
    }));
}

void CancellationSource::cancel() const { m_state->cancel(); }

bool CancellationSource::isCancelled() const { return m_state->cancelled.load(); }

} // namespace pelio::core
