#pragma once

#include <QCoro/QCoroTask>

#include <type_traits>

namespace pelio::core {

namespace detail {
template <typename>
struct TaskValue;
template <typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};
} // namespace detail

// The value type of the task that `Fn` returns when called with `Args`.
template <typename Fn, typename... Args>
using TaskValueOf = typename detail::TaskValue<std::invoke_result_t<Fn&, Args...>>::type;

} // namespace pelio::core
