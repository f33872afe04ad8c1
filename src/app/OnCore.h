#pragma once

#include "platform/Executor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace folivar {

// The one way the main actor reaches the core: `co_await onCore(core, operation)` runs the
// operation on the core executor and resumes the awaiting coroutine on its own (main)
// executor with the result, or with the exception the operation threw.
//
//   auto views = co_await onCore(core, viewManager->listViews());     // a core coroutine
//   auto remove = [&] { storeManager->removeChangeListener(id, listenerId); };
//   co_await onCore(core, remove);                                    // a synchronous member
//
// The core's synchronous members (listeners, cleanup, push callbacks, getSyncEngine,
// Store::countItems) belong to the core thread and are always called through the second
// form. Objects the operation uses must outlive it: keep a shared_ptr to them in a local of
// the awaiting coroutine. Name a lambda in a local before passing it (see Task).
template <class T>
Task<T> onCore(asio::any_io_executor core, Task<T> operation) {
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(core, std::move(operation), asio::use_awaitable);
    } else {
        co_return co_await asio::co_spawn(core, std::move(operation), asio::use_awaitable);
    }
}

namespace detail {
template <class Result, class Function>
Task<Result> callOnCore(Function function) {
    if constexpr (std::is_void_v<Result>) {
        function();
        co_return;
    } else {
        co_return function();
    }
}
}  // namespace detail

template <class Function>
    requires std::is_invocable_v<Function&>
Task<std::invoke_result_t<Function&>> onCore(asio::any_io_executor core, Function function) {
    using Result = std::invoke_result_t<Function&>;
    return onCore<Result>(std::move(core), detail::callOnCore<Result>(std::move(function)));
}

}  // namespace folivar
