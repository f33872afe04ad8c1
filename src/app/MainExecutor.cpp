#include "app/MainExecutor.h"

namespace folivar {

asio::execution_context& MainExecutor::query(asio::execution::context_t) const noexcept {
    // Never destroyed: work queued on the main loop may still refer to it while the process ends.
    static auto* context = new asio::execution_context;
    return *context;
}

void MainExecutor::schedule(GSourceFunc call, gpointer data, GDestroyNotify destroy) const {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, call, data, destroy);
    g_source_attach(source, context_);
    g_source_unref(source);
}

}  // namespace folivar
