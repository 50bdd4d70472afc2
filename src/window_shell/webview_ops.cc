// Webviews by label: their place in the window, visibility, focus, loading and scripts.
#include <webkit2/webkit2.h>

#include "window_shell/internal/app_core.h"
#include "window_shell/internal/by_label.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {

Status webview_set_bounds(const WebviewRef& ref, LogicalPosition position, LogicalSize size) {
  return with_webview<void>(ref, [position, size](AppCore& core, WebviewEntry& webview) -> Status {
    // The test seam runs before the window is looked up. An injected failure, or a hold, takes
    // effect first, and the failure becomes this call's Status.
    if (Status injected = count_operation(testing::Operation::WebviewSetBounds, webview.label);
        !injected) {
      return injected;
    }
    WindowEntry* window = find_window(core, webview.window_label);
    if (window == nullptr) return unexpected(window_not_found(webview.window_label));
    // A top-level webview, or a child whose window has no layout, is placed by moving and resizing
    // the window itself.
    if (!webview.child || window->layout == nullptr) {
      gtk_window_move(window->window, to_pixels(position.x), to_pixels(position.y));
      gtk_window_resize(window->window, to_extent(size.width), to_extent(size.height));
      return {};
    }
    // Stored in logical units for webview_bounds to report; only child webviews with a layout keep
    // them.
    webview.position = position;
    webview.size = size;
    GtkWidget* widget = GTK_WIDGET(webview.view);
    gtk_layout_move(GTK_LAYOUT(window->layout), widget, to_pixels(position.x),
                    to_pixels(position.y));
    gtk_widget_set_size_request(widget, to_extent(size.width), to_extent(size.height));
    return {};
  });
}

Result<PhysicalRect> webview_bounds(const WebviewRef& ref) {
  return with_webview<PhysicalRect>(
      ref, [](AppCore& core, WebviewEntry& webview) -> Result<PhysicalRect> {
        WindowEntry* window = find_window(core, webview.window_label);
        if (window == nullptr) return unexpected(window_not_found(webview.window_label));
        // The integer scale turns logical pixels into physical ones: with scale 2, a child at x 10
        // reports x 20.
        int scale = scale_of(window->window);
        // A non-child webview reports its window's size at origin 0,0.
        if (!webview.child) {
          int width = 0, height = 0;
          gtk_window_get_size(window->window, &width, &height);
          PhysicalSize size = physical_size(width, height, scale);
          return PhysicalRect{0, 0, size.width, size.height};
        }
        PhysicalSize size =
            physical_size(to_extent(webview.size.width), to_extent(webview.size.height), scale);
        // Position and size come from the stored values, not from GTK, so they reflect the last
        // webview_set_bounds on a child.
        return PhysicalRect{to_pixels(webview.position.x) * scale,
                            to_pixels(webview.position.y) * scale, size.width, size.height};
      });
}

Status webview_set_auto_resize(const WebviewRef& ref, bool on) {
  return with_webview<void>(ref, [on](AppCore&, WebviewEntry& webview) -> Status {
    // Only the flag is stored here; nothing in this call resizes the webview.
    webview.auto_resize = on;
    return {};
  });
}

Status webview_show(const WebviewRef& ref) {
  return with_webview<void>(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    if (Status injected = count_operation(testing::Operation::WebviewShow, webview.label);
        !injected) {
      return injected;
    }
    gtk_widget_show(GTK_WIDGET(webview.view));
    return {};
  });
}

Status webview_hide(const WebviewRef& ref) {
  return with_webview<void>(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    if (Status injected = count_operation(testing::Operation::WebviewHide, webview.label);
        !injected) {
      return injected;
    }
    gtk_widget_hide(GTK_WIDGET(webview.view));
    return {};
  });
}

Result<bool> webview_is_visible(const WebviewRef& ref) {
  return with_webview<bool>(ref, [](AppCore&, WebviewEntry& webview) -> Result<bool> {
    // Reports the widget's own GTK visible flag, which webview_show and webview_hide set; a hidden
    // parent window does not change it.
    return gtk_widget_get_visible(GTK_WIDGET(webview.view)) != FALSE;
  });
}

Status webview_set_focus(const WebviewRef& ref) {
  return with_webview<void>(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    if (Status injected = count_operation(testing::Operation::WebviewSetFocus, webview.label);
        !injected) {
      return injected;
    }
    gtk_widget_grab_focus(GTK_WIDGET(webview.view));
    return {};
  });
}

Status webview_close(const WebviewRef& ref) {
  return with_webview<void>(ref, [](AppCore& core, WebviewEntry& webview) -> Status {
    WindowEntry* window = find_window(core, webview.window_label);
    // Closing a non-child webview destroys its whole window. A child, or one whose window is gone,
    // destroys just the view.
    if (!webview.child && window != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(window->window));
      return {};
    }
    // The view's destroy signal runs on_destroy, which removes the entry from the core by label.
    gtk_widget_destroy(GTK_WIDGET(webview.view));  // forgets the entry through "destroy"
    return {};
  });
}

Status webview_reload(const WebviewRef& ref) {
  return with_webview<void>(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    webkit_web_view_reload(webview.view);
    return {};
  });
}

Status webview_navigate(const WebviewRef& ref, const std::string& url) {
  return with_webview<void>(ref, [url](AppCore&, WebviewEntry& webview) -> Status {
    if (Status injected = count_operation(testing::Operation::WebviewNavigate, webview.label);
        !injected) {
      return injected;
    }
    webkit_web_view_load_uri(webview.view, url.c_str());
    return {};
  });
}

Result<std::string> webview_url(const WebviewRef& ref) {
  return with_webview<std::string>(ref, [](AppCore&, WebviewEntry& webview) -> Result<std::string> {
    // WebKit's current URI, which may differ from document.url as recorded at the last commit;
    // empty when WebKit has none.
    const char* uri = webkit_web_view_get_uri(webview.view);
    return std::string(uri != nullptr ? uri : "");
  });
}

Result<WebviewDocument> webview_document(const WebviewRef& ref) {
  return with_webview<WebviewDocument>(
      ref, [](AppCore&, WebviewEntry& webview) -> Result<WebviewDocument> {
        // A copy of what on_load_changed recorded, with loading read live from WebKit at call
        // time.
        WebviewDocument document = webview.document;
        document.loading = webkit_web_view_is_loading(webview.view) != FALSE;
        return document;
      });
}

Status webview_open_devtools(const WebviewRef& ref) {
  return with_webview<void>(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    WebKitSettings* settings = webkit_web_view_get_settings(webview.view);
    // Developer extras are switched on in the view's settings and stay on, then the inspector is
    // shown.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(webview.view));
    return {};
  });
}

}  // namespace mirevo_web::window_shell
