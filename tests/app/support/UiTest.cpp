#include "app/support/UiTest.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace folivar::test {

namespace {

bool matches(Gtk::Widget& widget, const std::string& text) {
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_text().raw() == text) return true;
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button && button->get_label().raw() == text) return true;
    if (widget.get_tooltip_text().raw() == text) return true;
    return widget.get_name().raw() == text;
}

Gtk::Widget* find(Gtk::Widget& root, const std::string& text, bool visibleOnly) {
    if (visibleOnly && !root.get_mapped()) return nullptr;
    if (matches(root, text)) return &root;
    for (Gtk::Widget* child = root.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
        if (Gtk::Widget* found = find(*child, text, visibleOnly)) return found;
    }
    return nullptr;
}

}  // namespace

void initGtk() {
    static bool initialised = false;
    if (initialised) return;
    if (!gtk_init_check()) {
        throw std::runtime_error("GTK cannot open a display: run this test under tests/app/support/with-display.sh");
    }
    adw_init();
    // What Gtk::Application would do: widgets made before or without one need gtkmm's wrappers.
    Gtk::init_gtkmm_internals();
    initialised = true;
}

bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void runMainLoopFor(std::chrono::milliseconds duration) {
    runMainLoopUntil([] { return false; }, duration);
}

Gtk::Widget* findWidget(Gtk::Widget& root, const std::string& text) { return find(root, text, false); }

Gtk::Widget* findVisibleWidget(Gtk::Widget& root, const std::string& text) { return find(root, text, true); }

bool activate(Gtk::Widget& widget) {
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) {
        g_signal_emit_by_name(button->gobj(), "clicked");
        return true;
    }
    return widget.activate();
}

std::string saveScreenshot(Gtk::Widget& widget, const std::string& name) {
    // A widget has something to draw only once a frame has laid it out and rendered it.
    bool drawn = false;
    widget.add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>&) {
        drawn = true;
        return false;
    });
    widget.queue_draw();
    runMainLoopUntil([&] { return drawn; }, std::chrono::seconds(5));
    runMainLoopFor(std::chrono::milliseconds(50));
    GtkWidget* native = GTK_WIDGET(gtk_widget_get_native(widget.gobj()));
    GskRenderer* renderer = native ? gtk_native_get_renderer(GTK_NATIVE(native)) : nullptr;
    int width = widget.get_width();
    int height = widget.get_height();
    if (renderer == nullptr || width <= 0 || height <= 0) {
        throw std::runtime_error("widget '" + name + "' is not shown, so it cannot be drawn");
    }

    // A widget whose children are being rebuilt (a row list refreshed by progress reports) can
    // draw nothing for a frame: try again over a few frames before calling it empty.
    GskRenderNode* node = nullptr;
    runMainLoopUntil(
        [&] {
            GdkPaintable* paintable = gtk_widget_paintable_new(widget.gobj());
            GtkSnapshot* snapshot = gtk_snapshot_new();
            gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
            node = gtk_snapshot_free_to_node(snapshot);
            g_object_unref(paintable);
            return node != nullptr;
        },
        std::chrono::seconds(2));
    if (node == nullptr) throw std::runtime_error("widget '" + name + "' drew nothing");

    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);

    std::filesystem::path folder = std::filesystem::path(FOLIVAR_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    std::string path = (folder / (name + ".png")).string();
    bool saved = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
    if (!saved) throw std::runtime_error("could not write " + path);
    return path;
}

}  // namespace folivar::test
