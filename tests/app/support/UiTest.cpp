#include "app/support/UiTest.h"

#include "support/BuildPaths.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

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

void collectWebViews(GtkWidget* widget, std::vector<WebKitWebView*>& found) {
    if (!gtk_widget_get_mapped(widget)) return;
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        found.push_back(WEBKIT_WEB_VIEW(widget));
        return;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        collectWebViews(child, found);
    }
}

// One web view's visible page as WebKit draws it. The answer may come after the caller gave up
// waiting, so it lands in an object both share.
struct PageImage {
    GdkTexture* texture = nullptr;
    bool answered = false;
    ~PageImage() {
        if (texture) g_object_unref(texture);
    }
};

std::shared_ptr<PageImage> takePageImage(WebKitWebView* view) {
    auto image = std::make_shared<PageImage>();
    auto onAnswer = +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PageImage>> image(static_cast<std::shared_ptr<PageImage>*>(data));
        (*image)->texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*image)->answered = true;
    };
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, onAnswer,
                                 new std::shared_ptr<PageImage>(image));
    runMainLoopUntil([&] { return image->answered; }, std::chrono::seconds(5));
    return image;
}

// GTK's snapshot of a web view holds no page (WebKit draws it apart from GTK's render nodes), so
// each shown web view's own picture of its page is drawn over its place in `node`. Takes `node`.
GskRenderNode* withPages(Gtk::Widget& widget, GskRenderNode* node) {
    std::vector<WebKitWebView*> views;
    collectWebViews(widget.gobj(), views);
    if (views.empty()) return node;
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gtk_snapshot_append_node(snapshot, node);
    gsk_render_node_unref(node);
    for (WebKitWebView* view : views) {
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(GTK_WIDGET(view), widget.gobj(), &bounds)) continue;
        auto image = takePageImage(view);
        if (image->texture == nullptr) {
            gsk_render_node_unref(gtk_snapshot_free_to_node(snapshot));
            throw std::runtime_error("WebKit gave no picture of a shown page");
        }
        gtk_snapshot_append_texture(snapshot, image->texture, &bounds);
    }
    return gtk_snapshot_free_to_node(snapshot);
}

// The widget as it is on screen, drawn by its window's renderer. The caller owns the texture.
GdkTexture* drawTexture(Gtk::Widget& widget, const std::string& name) {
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
    node = withPages(widget, node);

    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
    return texture;
}

// One drawn pixel's colour, 0 to 255 a channel.
struct Colour {
    int red = 0;
    int green = 0;
    int blue = 0;
};

// A drawn widget's pixels: Cairo's ARGB32, one native-endian word a pixel.
struct Picture {
    Picture(Gtk::Widget& widget, const std::string& name) {
        GdkTexture* texture = drawTexture(widget, name);
        width = gdk_texture_get_width(texture);
        height = gdk_texture_get_height(texture);
        pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        gdk_texture_download(texture, reinterpret_cast<guchar*>(pixels.data()), static_cast<gsize>(width) * 4);
        g_object_unref(texture);
    }
    std::uint32_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// The colour of an opaque pixel (premultiplied alpha changes nothing there).
Colour colourOf(std::uint32_t pixel) {
    return Colour{static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
                  static_cast<int>(pixel & 0xff)};
}

int channelDistance(Colour a, Colour b) {
    return std::max({std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
}

// What a shown widget looks like where it is: the colour of most of its box (what it stands on)
// and the colour farthest from that (its ink: a label's letters, an icon's strokes).
struct DrawnColours {
    Colour background;
    Colour ink;

    int contrast() const { return channelDistance(ink, background); }
    bool inkIsRed() const {
        // Letters are smoothed at their edges; their fullest pixels still keep a wide margin.
        constexpr int margin = 60;
        return ink.red >= ink.green + margin && ink.red >= ink.blue + margin;
    }
    std::string describe() const {
        char text[32];
        std::snprintf(text, sizeof text, "ink #%02x%02x%02x on #%02x%02x%02x", ink.red, ink.green, ink.blue,
                      background.red, background.green, background.blue);
        return text;
    }
};

// Draws the widget's window (a popover is a window of its own) and reads the widget's box.
DrawnColours drawnColours(Gtk::Widget& widget) {
    GtkWidget* window = GTK_WIDGET(gtk_widget_get_native(widget.gobj()));
    graphene_rect_t box;
    if (window == nullptr || !widget.get_mapped() || !gtk_widget_compute_bounds(widget.gobj(), window, &box)) {
        throw std::runtime_error("widget '" + widget.get_name() + "' is not shown, so it cannot be read");
    }
    const Picture picture(*Glib::wrap(window), widget.get_name());
    std::map<std::uint32_t, int> counts;
    const int right = std::min(static_cast<int>(box.origin.x + box.size.width), picture.width);
    const int bottom = std::min(static_cast<int>(box.origin.y + box.size.height), picture.height);
    for (int y = std::max(static_cast<int>(box.origin.y), 0); y < bottom; ++y) {
        for (int x = std::max(static_cast<int>(box.origin.x), 0); x < right; ++x) ++counts[picture.at(x, y)];
    }
    if (counts.empty()) throw std::runtime_error("widget '" + widget.get_name() + "' has an empty box");

    auto fewer = [](const auto& a, const auto& b) { return a.second < b.second; };
    DrawnColours colours;
    colours.background = colourOf(std::max_element(counts.begin(), counts.end(), fewer)->first);
    colours.ink = colours.background;
    for (const auto& [pixel, count] : counts) {
        const Colour colour = colourOf(pixel);
        if (channelDistance(colour, colours.background) > colours.contrast()) colours.ink = colour;
    }
    return colours;
}

// The labels and icons drawn under `root`, in order.
void collectShownParts(Gtk::Widget& root, std::vector<Gtk::Widget*>& parts) {
    if (!root.get_mapped()) return;
    if (dynamic_cast<Gtk::Label*>(&root) || dynamic_cast<Gtk::Image*>(&root)) parts.push_back(&root);
    for (Gtk::Widget* child = root.get_first_child(); child != nullptr; child = child->get_next_sibling()) {
        collectShownParts(*child, parts);
    }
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

Gtk::Widget* findOnScreen(const std::string& text) {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
        if (Gtk::Widget* found = findVisibleWidget(*window, text)) return found;
    }
    return nullptr;
}

bool activate(Gtk::Widget& widget) {
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) {
        g_signal_emit_by_name(button->gobj(), "clicked");
        return true;
    }
    return widget.activate();
}

void secondaryClick(Gtk::Widget& widget) {
    GListModel* controllers = gtk_widget_observe_controllers(widget.gobj());
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
        auto* controller = static_cast<GObject*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_GESTURE_CLICK(controller) && gtk_gesture_single_get_button(GTK_GESTURE_SINGLE(controller)) == 3) {
            g_signal_emit_by_name(controller, "pressed", 1, 4.0, 4.0);
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
}

std::string saveScreenshot(Gtk::Widget& widget, const std::string& name) {
    GdkTexture* texture = drawTexture(widget, name);
    std::filesystem::path folder = std::filesystem::path(binaryDir()) / "screenshots";
    std::filesystem::create_directories(folder);
    std::string path = (folder / (name + ".png")).string();
    bool saved = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
    if (!saved) throw std::runtime_error("could not write " + path);
    return path;
}

std::string menuEntryFaults(Gtk::Widget& entry, bool destructive) {
    std::vector<Gtk::Widget*> parts;
    collectShownParts(entry, parts);
    if (parts.empty()) return "the entry shows no label and no icon";
    std::string faults;
    for (Gtk::Widget* part : parts) {
        const DrawnColours colours = drawnColours(*part);
        std::string fault;
        if (colours.contrast() < 100) fault += " cannot be told from its background;";
        if (colours.inkIsRed() != destructive) fault += destructive ? " is not red;" : " is red;";
        if (fault.empty()) continue;
        auto* label = dynamic_cast<Gtk::Label*>(part);
        const std::string name = label ? "label '" + label->get_text().raw() + "'" : "icon";
        faults += name + " (" + colours.describe() + ")" + fault + " ";
    }
    return faults;
}

}  // namespace folivar::test
