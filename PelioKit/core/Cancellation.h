#pragma once

#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>

namespace pelio::core {

// Thrown by every wait that was cancelled. It is not a PelioError: it is never shown, never logged as a failure.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Whether `error` is a cancellation (used where any exception may arrive).
bool isCancellation(const std::exception_ptr& error);

namespace detail {
struct CancellationState;
}

// Keeps a cancellation callback registered; unregisters when destroyed or reset.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, quint64 id);
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    ~CancellationRegistration();

    void reset();

private:
    std::weak_ptr<detail::CancellationState> m_state;
    quint64 m_id = 0;
};

// The observing side of a cancellation: checked by a task, and able to abort what it waits on.
// A default-constructed token is never cancelled. Copies share the same state. Thread-safe.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const;
    // Throws CancellationError when cancelled.
    void throwIfCancelled() const;
    // Runs `callback` once when the token is cancelled (at once, on this thread, if it already is).
    // The callback runs on the thread that cancels; it must only post or flag.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> callback) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::CancellationState> m_state;
};

// The owning side: cancels its token. A source linked to a parent token is cancelled with it.
class CancellationSource {
public:
    CancellationSource();
    explicit CancellationSource(const CancellationToken& parent);
    CancellationSource(CancellationSource&&) noexcept = default;
    CancellationSource& operator=(CancellationSource&&) noexcept = default;

    CancellationToken token() const { return CancellationToken(m_state); }
    void cancel() const;
    bool isCancelled() const;

private:
    std::shared_ptr<detail::CancellationState> m_state;
    std::shared_ptr<CancellationRegistration> m_parentLink;
};

} // namespace pelio::core
