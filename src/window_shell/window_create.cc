// Creating windows: plain windows that hold child webviews, webview windows, and the child
// webviews themselves. Each runs on the main thread.
#include <gtk/gtk.h>

#include "base/format.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/internal/by_label.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

// Turns the default window icon into a pixbuf, or gives null when there is nothing usable, in
// which case the caller skips gtk_window_set_icon.
GObjectPtr<GdkPixbuf> icon_pixbuf(const RgbaImage& icon) {
  // The buffer must hold four bytes per pixel: a 16×16 icon needs 16 × 16 × 4 = 1024 bytes. A zero
  // side or a shorter buffer gives null, and any bytes past that count are ignored. The product is
  // computed in size_t.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() < size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on icon.rgba staying alive. The
  // GBytesPtr drops this function's reference once the pixbuf holds its own.
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  // Non-premultiplied RGB with an alpha channel, 8 bits per sample, and rows packed tightly at
  // width × 4 bytes.
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
}

// Paints the window's background with one colour through a CSS provider on the window's own style
// context.
void apply_background(WindowEntry& entry, const Rgba& color) {
  // The alpha byte is written as the fraction alpha / 255, so 255 gives 1 and 0 gives 0.
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  // CSS's own number form: the locale's (1,000000 under a comma-decimal one) breaks the rule.
  std::string rule = "* { background-color: rgba(" + std::to_string(color.red) + "," +
                     std::to_string(color.green) + "," + std::to_string(color.blue) + "," +
                     format_shortest(color.alpha / 255.0) + "); }";
  // No GError is passed, so a problem while parsing the rule is not reported to the caller.
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  // Application priority makes this colour take precedence over the theme's background.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(entry.window)),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The entry keeps the provider, holding a reference for as long as the window entry lives.
  entry.background_css = std::move(css);
}

// Registers a new top-level window under options.label. webview_window decides whether the window
// gets a GtkLayout for child webviews, or is left empty for one webview that fills it.
Result<WindowEntry*> create_window(AppCore& core, const WindowOptions& options,
                                   bool webview_window) {
  // All three checks run before any widget exists, so a failure leaves nothing to destroy and
  // nothing registered.
  if (options.label.empty()) return unexpected(std::string("a window label must not be empty"));
  if (find_window(core, options.label) != nullptr) {
    return unexpected("a window with label `" + options.label + "` already exists");
  }
  // A named parent must already be registered. Otherwise the error names the missing parent's
  // label.
  GtkWindow* parent = nullptr;
  if (options.parent_label) {
    WindowEntry* parent_entry = find_window(core, *options.parent_label);
    if (parent_entry == nullptr) return unexpected(window_not_found(*options.parent_label));
    parent = parent_entry->window;
  }
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto entry = std::make_unique<WindowEntry>();
  entry->label = options.label;
  entry->window = window;
  entry->window_ref = retain(window);
  entry->webview_window = webview_window;
  // The logical size becomes whole extents for GTK, and the same extents later seed last_size and
  // last_logical_size.
  int width = to_extent(options.inner_size.width);
  int height = to_extent(options.inner_size.height);
  if (options.title) gtk_window_set_title(window, options.title->c_str());
  gtk_window_set_default_size(window, width, height);
  // Moving before the first show sets where the window asks to appear.
  if (options.position) {
    gtk_window_move(window, to_pixels(options.position->x), to_pixels(options.position->y));
  }
  gtk_window_set_resizable(window, options.resizable);
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_focus_on_map(window, options.focused);
  // skip_taskbar also keeps the window out of pagers.
  gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, options.skip_taskbar);
  if (parent != nullptr) {
    gtk_window_set_transient_for(window, parent);
    // A window that stays after its parent would be stranded: closing the parent closes it too,
    // and the last of them to go raises the exit request.
    gtk_window_set_destroy_with_parent(window, TRUE);
  }
  // Without a usable default icon, gtk_window_set_icon is not called.
  if (auto icon = icon_pixbuf(core.context.default_window_icon))
    gtk_window_set_icon(window, icon.get());
  if (options.background) apply_background(*entry, *options.background);
  // Only plain windows get the layout. add_child_webview refuses any window whose layout is null.
  if (!webview_window) {
    entry->layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), entry->layout);
    gtk_widget_show(entry->layout);
  }
  // The handlers look the entry up by label, so they reach it only once it is registered below.
  connect_window_signals(core, *entry);
  // X servers send no configure event for the first mapping, so start from what was asked.
  int scale = scale_of(window);
  entry->last_size = physical_size(width, height, scale);
  entry->last_logical_size = LogicalSize{static_cast<double>(width), static_cast<double>(height)};
  LogicalPosition at = options.position.value_or(LogicalPosition{});
  // A missing position counts as the origin. Position 10.6 rounds to 11 and is stored as 22 at
  // scale 2, and the first real configure event compares against that value.
  entry->last_position = PhysicalPosition{to_pixels(at.x) * scale, to_pixels(at.y) * scale};
  // The pointer stays valid after the move below, because the map takes over the same heap object.
  WindowEntry* raw = entry.get();
  // window_order keeps creation order for the listing functions, and the map gives lookup by
  // label.
  core.window_order.push_back(options.label);
  core.windows.emplace(options.label, std::move(entry));
  return raw;
}

}  // namespace

// Creation runs on the main thread. A failed check reaches the caller as its error text.
Result<WindowRef> build_window(const AppHandle& app, const WindowOptions& options) {
  // app and options are copied into the task, so it does not depend on the caller's arguments when
  // the main loop runs it later.
  return call_on_main<WindowRef>(app.core(), [app, options]() -> Result<WindowRef> {
    auto created = create_window(app.core(), options, false);
    if (!created) return unexpected(created.error());
    // The window is shown only after it is fully set up and registered, so its first configure
    // event finds the entry.
    if (options.visible) gtk_widget_show(GTK_WIDGET((*created)->window));
    return WindowRef{app, options.label};
  });
}

Result<WebviewRef> build_webview_window(const AppHandle& app, const WindowOptions& window,
                                        WebviewOptions webview) {
  // The webview takes the window's label before anything runs. get_webview_window relies on this
  // shared label.
  webview.label = window.label;
  return call_on_main<WebviewRef>(
      app.core(), [app, window, webview]() mutable -> Result<WebviewRef> {
        AppCore& core = app.core();
        auto created = create_window(core, window, true);
        if (!created) return unexpected(created.error());
        // false: the webview fills the window rather than being placed in a layout.
        auto view = create_webview(core, window.label, std::move(webview), false);
        if (!view) {
          // Destroying the half-made window runs its destroy handler, which forgets the entry. If
          // it was the only window while the app runs, this also raises an exit request.
          gtk_widget_destroy(GTK_WIDGET((*created)->window));
          return unexpected(view.error());
        }
        // A webview window's GtkWindow holds this one child directly, with no layout between them.
        gtk_container_add(GTK_CONTAINER((*created)->window), GTK_WIDGET((*view)->view));
        gtk_widget_show(GTK_WIDGET((*view)->view));
        if (window.visible) gtk_widget_show(GTK_WIDGET((*created)->window));
        return WebviewRef{app, window.label, window.label};
      });
}

Result<WebviewRef> add_child_webview(const WindowRef& ref, WebviewOptions options,
                                     LogicalPosition position, LogicalSize size) {
  // The label is read before options is moved into the task's capture, because the returned
  // reference needs it.
  std::string label = options.label;
  return with_window<WebviewRef>(
      ref,
      [app = ref.app, options = std::move(options), position, size, label](
          AppCore& core, WindowEntry& window) mutable -> Result<WebviewRef> {
        // Webview windows have no layout, so children can only be added to windows made by
        // build_window.
        if (window.layout == nullptr) {
          return unexpected("window `" + window.label + "` cannot hold child webviews");
        }
        std::string window_label = window.label;
        auto view = create_webview(core, window_label, std::move(options), true);
        if (!view) return unexpected(view.error());
        WebviewEntry& entry = **view;
        entry.position = position;
        entry.size = size;
        // New children follow window resizes in proportion until webview_set_auto_resize turns
        // this off.
        entry.auto_resize = true;
        GtkWidget* widget = GTK_WIDGET(entry.view);
        // The size request fixes the child's size inside the layout, and the layout places it at
        // the rounded position.
        gtk_widget_set_size_request(widget, to_extent(size.width), to_extent(size.height));
        gtk_layout_put(GTK_LAYOUT(window.layout), widget, to_pixels(position.x),
                       to_pixels(position.y));
        gtk_widget_show(widget);
        return WebviewRef{app, label, window_label};
      });
}

}  // namespace mirevo_web::window_shell
