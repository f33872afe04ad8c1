#include "platform/Executor.h"

namespace folivar {

// The guard is built before the thread starts, so run() does not return while the queue is empty.
CoreExecutor::CoreExecutor() : workGuard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

CoreExecutor::~CoreExecutor() { stop(); }

void CoreExecutor::stop() {
    workGuard_.reset();
    context_.stop();
    // A second stop(), from the destructor, finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

asio::io_context& threadContext() {
    thread_local asio::io_context context;
    return context;
}

}  // namespace folivar
