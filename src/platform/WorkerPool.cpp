#include "platform/WorkerPool.h"

namespace folivar {

asio::thread_pool& WorkerPool::shared() {
    // Four threads: enough for a few downloads and an extraction at once on a desktop.
    static asio::thread_pool pool(4);
    return pool;
}

}  // namespace folivar
