#pragma once

#include "platform/Executor.h"

#include <gdkmm/texture.h>
#include <sigc++/signal.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace folivar {

// Downloads registry app icons over HTTP(S) without holding up the main loop, and keeps each
// image for as long as the app browser lives, so redrawing a row never downloads its icon
// again. A failed download or data that is not an image leaves the address without a texture
// for good; nothing is reported. Main-actor object.
class AppIconLoader : public std::enable_shared_from_this<AppIconLoader> {
public:
    // Icons larger than this are not images an app row should show.
    static constexpr std::uint64_t maxIconBytes = 2 * 1024 * 1024;

    static std::shared_ptr<AppIconLoader> create(asio::any_io_executor mainExecutor);

    // The loaded image for `url`, or null while it loads or after it failed. The first call for
    // an address starts its download.
    Glib::RefPtr<Gdk::Texture> texture(const std::string& url);
    // Emitted on the main actor when an image has arrived.
    sigc::signal<void()>& loaded() { return loaded_; }

private:
    explicit AppIconLoader(asio::any_io_executor mainExecutor) : mainExecutor_(std::move(mainExecutor)) {}
    static Task<void> download(std::shared_ptr<AppIconLoader> self, std::string url);

    asio::any_io_executor mainExecutor_;
    // Absent: not asked for yet. Null: loading or failed.
    std::map<std::string, Glib::RefPtr<Gdk::Texture>> textures_;
    sigc::signal<void()> loaded_;
};

}  // namespace folivar
