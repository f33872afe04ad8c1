/*
 * Caches one texture per URL and starts at most one download for each. texture() stores a null
 * entry before it spawns the coroutine, which fills the entry and emits loaded() on success; on
 * failure it ends silently and the null stays.
 */
#include "app/settings/AppIconLoader.h"

#include "platform/Http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <glibmm/bytes.h>
#include <glibmm/error.h>

namespace folivar {

std::shared_ptr<AppIconLoader> AppIconLoader::create(asio::any_io_executor mainExecutor) {
    return std::shared_ptr<AppIconLoader>(new AppIconLoader(std::move(mainExecutor)));
}

Glib::RefPtr<Gdk::Texture> AppIconLoader::texture(const std::string& url) {
    auto known = textures_.find(url);
    if (known != textures_.end()) return known->second;
    textures_.emplace(url, nullptr);
    // The coroutine holds a shared_ptr and its own copy of the URL, so both outlast this call.
    asio::co_spawn(mainExecutor_, download(shared_from_this(), url), asio::detached);
    return nullptr;
}

Task<void> AppIconLoader::download(std::shared_ptr<AppIconLoader> self, std::string url) {
    HttpResponse response;
    try {
        response = co_await Http::get(url, maxIconBytes);
    } catch (const std::exception&) {
        co_return;
    }
    if (response.status != 200 || response.body.empty()) co_return;
    try {
        auto bytes = Glib::Bytes::create(response.body.data(), response.body.size());
        self->textures_[url] = Gdk::Texture::create_from_bytes(bytes);
    } catch (const Glib::Error&) {
        co_return;
    }
    self->loaded_.emit();
}

}  // namespace folivar
