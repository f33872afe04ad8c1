#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <glib.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace folivar {

namespace asio = boost::asio;

// The main actor as an Asio executor: execute() hands the function to a GLib main context
// (the default one unless told otherwise), so a coroutine spawned on it runs its steps on the
// GTK main loop between other events. Functions never run inside execute(), even when it is
// called on the main thread, so posting from a main-loop callback cannot re-enter it.
// execute() may be called from any thread; the function runs on the thread that iterates the
// context. Functions still queued when the context is destroyed are destroyed without running.
//
// Tests drive AppState and the screen models without a display by passing an io_context's
// executor in place of this one; both convert to asio::any_io_executor.
class MainExecutor {
public:
    explicit MainExecutor(GMainContext* context = nullptr) : context_(context) {}

    template <class Function>
    void execute(Function function) const {
        using Stored = std::decay_t<Function>;
        auto* stored = new Stored(std::move(function));
        schedule(
            [](gpointer data) -> gboolean {
                (*static_cast<Stored*>(data))();
                return G_SOURCE_REMOVE;
            },
            stored, [](gpointer data) { delete static_cast<Stored*>(data); });
    }

    // Asio asks every executor for the execution context it belongs to; GLib has none, so all
    // main executors share one that lives for the whole process.
    asio::execution_context& query(asio::execution::context_t) const noexcept;

    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    MainExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

    friend bool operator==(const MainExecutor&, const MainExecutor&) = default;

private:
    void schedule(GSourceFunc call, gpointer data, GDestroyNotify destroy) const;

    GMainContext* context_;
};

}  // namespace folivar
