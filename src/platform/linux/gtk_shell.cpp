#include "platform/linux/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "platform/page_bridge.h"

namespace qx::platform {
namespace {

constexpr const char* kScheme = "qx";
constexpr const char* kOrigin = "qx://app/";
constexpr const char* kMessageHandler = "qx";

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  bool minimized = false;
};

}  // namespace

struct GtkShell::Impl {
  explicit Impl(ShellConfig c) : config(std::move(c)), bridge(config) {}

  ShellConfig config;
  ShellHooks hooks;
  std::map<std::string, Window, std::less<>> windows;
  GtkStatusIcon* tray = nullptr;
  GtkWidget* tray_menu = nullptr;
  TraySpec tray_spec;
  std::thread::id ui_thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> exit_code{0};
  // What a page's requests of its window and emitTo do here.
  const PageWindowOps page_ops{[this](const std::string& label, const std::string& action) {
                                 return window_action(label, action);
                               },
                               [this](const std::string& label, std::string_view event,
                                      const std::string& payload_json) -> ShellResult<void> {
                                 auto target = find(label);
                                 if (!target) return std::unexpected(target.error());
                                 dispatch_event(**target, event, payload_json);
                                 return {};
                               }};
  // Last, so that its command pool is joined before the rest goes.
  PageBridge bridge;

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  static gboolean run_task(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
    delete task;
    return G_SOURCE_REMOVE;
  }

  void post(std::function<void()> task) {
    g_idle_add(run_task, new std::function<void()>(std::move(task)));
  }

  // Runs f on the UI thread and waits for it; an error once the loop has ended.
  template <class T>
  ShellResult<T> on_ui(std::function<ShellResult<T>()> f) {
    if (on_ui_thread()) return f();
    if (!running.load()) return std::unexpected(std::string("the shell is not running"));
    auto done = std::make_shared<std::promise<ShellResult<T>>>();
    auto result = done->get_future();
    post([f = std::move(f), done] { done->set_value(f()); });
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (stopped.load()) return std::unexpected(std::string("the shell has ended"));
    }
    return result.get();
  }

  ShellResult<Window*> find(std::string_view label) {
    const auto it = windows.find(label);
    if (it == windows.end() || !it->second.window) {
      return std::unexpected("window not found: " + std::string(label));
    }
    return &it->second;
  }

  int scale(const Window& w) const { return gtk_widget_get_scale_factor(w.window); }

  void evaluate(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(w.view), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void dispatch_event(Window& w, std::string_view event, const std::string& payload_json) {
    evaluate(w, event_script(event, payload_json));
  }

  // A close of the page's own button or the window manager's: the program may cancel it.
  bool close_requested(const std::string& label) {
    if (hooks.on_window_event && hooks.on_window_event(label, WindowEventKind::CloseRequested)) {
      return true;
    }
    return false;
  }

  void destroy_window(const std::string& label) {
    if (auto w = find(label)) {
      GtkWidget* widget = (*w)->window;
      (*w)->window = nullptr;
      gtk_widget_destroy(widget);
    }
  }

  ShellResult<void> window_action(const std::string& label, const std::string& action) {
    auto found = find(label);
    if (!found) return std::unexpected(found.error());
    Window& w = **found;
    GtkWindow* win = GTK_WINDOW(w.window);
    if (action == "minimize") {
      gtk_window_iconify(win);
    } else if (action == "close") {
      if (!close_requested(label)) destroy_window(label);
    } else if (action == "startDragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
      int x = 0;
      int y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    } else if (action == "toggleMaximize") {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    } else if (action == "unminimize") {
      gtk_window_deiconify(win);
    } else if (action == "show") {
      gtk_widget_show(w.window);
    } else if (action == "hide") {
      gtk_widget_hide(w.window);
    } else if (action == "setFocus") {
      gtk_window_present(win);
    } else {
      return std::unexpected("unknown window action: " + action);
    }
    return {};
  }

  void on_message(const std::string& window_label, JSCValue* message,
                  WebKitScriptMessageReply* reply) {
    gchar* raw = jsc_value_to_string(message);
    const std::string request(raw ? raw : "");
    g_free(raw);
    // The reply and its context stay alive until the request is answered, on the UI thread.
    JSCContext* context = jsc_value_get_context(message);
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto answer = [this, reply, context](std::string text) {
      auto finish = [reply, context, text = std::move(text)] {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      };
      if (on_ui_thread()) {
        finish();
      } else {
        post(std::move(finish));
      }
    };
    bridge.handle(window_label, request, page_ops, std::move(answer));
  }

  ShellResult<void> create_windows();
};

namespace {

struct MessageContext {
  GtkShell::Impl* impl;
  std::string label;
};

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageAsset> asset;
  if (path) asset = impl->bridge.serve(path);
  if (!asset) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gssize size = static_cast<gssize>(asset->bytes.size());
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* content = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(content);
  g_bytes_unref(content);
  const std::string mime(asset->mime);
  webkit_uri_scheme_request_finish(request, stream, size, mime.c_str());
  g_object_unref(stream);
}

gboolean on_message_received(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* ctx = static_cast<MessageContext*>(data);
  ctx->impl->on_message(ctx->label, message, reply);
  return TRUE;
}

// Our pages may only move between our own files; anything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool ours = uri && g_str_has_prefix(uri, kOrigin);
  if (!ours || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

// Our windows are the program, not a browser: a right click offers no back, forward, stop or
// reload. In a text field or over selected text only the editing entries stay, so copy and paste
// still work; where none is left no menu opens at all.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  std::vector<WebKitContextMenuItem*> others;
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) others.push_back(item);
  }
  for (WebKitContextMenuItem* item : others)
    webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

struct WindowContext {
  GtkShell::Impl* impl;
  std::string label;
};

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  if (ctx->impl->close_requested(ctx->label)) return TRUE;
  // The window goes; the program's other windows and the tray stay.
  if (auto it = ctx->impl->windows.find(ctx->label); it != ctx->impl->windows.end()) {
    it->second.window = nullptr;
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* ctx = static_cast<WindowContext*>(data);
  if (auto it = ctx->impl->windows.find(ctx->label); it != ctx->impl->windows.end()) {
    it->second.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

// A page element going full screen (the screen viewer's "全屏"). WebKit only asks the window
// manager for the full-screen state; where none acts on it (no window manager, or one that
// leaves the window as it is) the window kept its size. The window is therefore also laid over
// its whole monitor here, and gets its place and size back when the page leaves full screen.
struct FullscreenPlace {
  std::optional<WindowSize> held;  // the size a window of fixed size is held at
  bool active = false;
  gboolean resizable = TRUE;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A window of fixed size is held there by its size hints, the maximum as the minimum: a window
// manager then neither maximises nor resizes it, as its pages are laid out for that one size.
// Without a size, the window may take any.
void hold_size(GtkWindow* win, const std::optional<WindowSize>& size) {
  if (!size) {
    gtk_window_set_geometry_hints(win, nullptr, nullptr, GdkWindowHints{});
    return;
  }
  GdkGeometry held{};
  held.min_width = held.max_width = size->width;
  held.min_height = held.max_height = size->height;
  gtk_window_set_geometry_hints(win, nullptr, &held,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

gboolean on_enter_fullscreen(WebKitWebView* view, gpointer data) {
  auto* place = static_cast<FullscreenPlace*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GdkWindow* shown = gtk_widget_get_window(top);
  if (!GTK_IS_WINDOW(top) || !shown) return FALSE;
  GtkWindow* win = GTK_WINDOW(top);
  if (!place->active) {
    gtk_window_get_position(win, &place->x, &place->y);
    gtk_window_get_size(win, &place->width, &place->height);
    place->resizable = gtk_window_get_resizable(win);
    place->active = true;
  }
  GdkRectangle area;
  gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gtk_widget_get_display(top), shown),
                           &area);
  gtk_window_set_resizable(win, TRUE);
  hold_size(win, std::nullopt);
  gtk_window_move(win, area.x, area.y);
  gtk_window_resize(win, area.width, area.height);
  return FALSE;  // WebKit goes on to set the window's full-screen state
}

gboolean on_leave_fullscreen(WebKitWebView* view, gpointer data) {
  auto* place = static_cast<FullscreenPlace*>(data);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!place->active || !GTK_IS_WINDOW(top)) return FALSE;
  place->active = false;
  GtkWindow* win = GTK_WINDOW(top);
  gtk_window_resize(win, place->width, place->height);
  gtk_window_move(win, place->x, place->y);
  gtk_window_set_resizable(win, place->resizable);
  hold_size(win, place->held);
  return FALSE;
}

GdkPixbuf* pixbuf_from_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

ShellResult<void> GtkShell::Impl::create_windows() {
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kScheme, serve_page, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  GdkPixbuf* icon = pixbuf_from_png(config.window_icon_png);

  GtkWidget* first_view = nullptr;
  for (const WindowSpec& spec : config.windows) {
    Window w;
    w.label = spec.label;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, spec.width, spec.height);
    gtk_window_set_decorated(win, spec.decorations);
    // A window that GTK may not resize is held at its content's natural size, and a web
    // view's is what its page would like, not the size asked for (the floating window grew to
    // 336 x 388). So GTK may resize every window, which then opens at its default size, and a
    // window of fixed size is held at it by its size hints instead, but for the time a page
    // shows full screen, which lays the window over the whole monitor.
    auto* place = new FullscreenPlace{};
    if (!spec.resizable) place->held = WindowSize{spec.width, spec.height};
    gtk_window_set_resizable(win, TRUE);
    hold_size(win, place->held);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    if (icon) gtk_window_set_icon(win, icon);
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(w.window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
        gtk_widget_set_visual(w.window, visual);
      }
      gtk_widget_set_app_paintable(w.window, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string source = page_api_script(spec.label, PageTransport::WebKitMessageHandler);
    const gchar* allow[] = {"qx://*/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    auto* message_ctx = new MessageContext{this, spec.label};
    g_signal_connect_data(
        content, "script-message-with-reply-received::qx", G_CALLBACK(on_message_received),
        message_ctx, [](gpointer p, GClosure*) { delete static_cast<MessageContext*>(p); },
        GConnectFlags{});

    // All windows show our own pages: one web process serves them all, rather than one each
    // that wakes on its own while idle.
    w.view = GTK_WIDGET(first_view ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view,
                                                  "user-content-manager", content, nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                                  "user-content-manager", content, nullptr));
    if (!first_view) first_view = w.view;
    g_object_unref(content);
    if (spec.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(w.view), &clear);
    }
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(w.view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), place);
    g_signal_connect_data(
        w.view, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), place,
        [](gpointer p, GClosure*) { delete static_cast<FullscreenPlace*>(p); }, GConnectFlags{});
    // Our pages are small and mostly still: painting them on the CPU where they change costs
    // far less than keeping a GL compositor (often a software one) running for every update.
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(w.view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(w.window), w.view);

    auto* window_ctx = new WindowContext{this, spec.label};
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete_event), window_ctx);
    g_signal_connect_data(
        w.window, "window-state-event", G_CALLBACK(on_window_state), window_ctx,
        [](gpointer p, GClosure*) { delete static_cast<WindowContext*>(p); }, GConnectFlags{});

    const std::string uri = std::string(kOrigin) + spec.page;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w.view), uri.c_str());
    gtk_widget_show(w.view);
    if (spec.visible) gtk_widget_show(w.window);
    windows.emplace(spec.label, std::move(w));
  }
  if (icon) g_object_unref(icon);
  return {};
}

GtkShell::GtkShell(ShellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

GtkShell::~GtkShell() {
  impl_->stopped.store(true);
}

bool GtkShell::display_available() {
  return gtk_init_check(nullptr, nullptr);
}

bool GtkShell::has_window(std::string_view label) {
  return impl_->on_ui<bool>([&]() -> ShellResult<bool> { return impl_->find(label).has_value(); })
      .value_or(false);
}

ShellResult<bool> GtkShell::is_minimized(std::string_view label) {
  return impl_->on_ui<bool>([&]() -> ShellResult<bool> {
    auto w = impl_->find(label);
    if (!w) return std::unexpected(w.error());
    return (*w)->minimized;
  });
}

ShellResult<bool> GtkShell::is_visible(std::string_view label) {
  return impl_->on_ui<bool>([&]() -> ShellResult<bool> {
    auto w = impl_->find(label);
    if (!w) return std::unexpected(w.error());
    return gtk_widget_get_visible((*w)->window) != FALSE;
  });
}

namespace {
WorkArea physical(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}
}  // namespace

ShellResult<std::optional<WorkArea>> GtkShell::monitor_work_area(std::string_view label) {
  return impl_->on_ui<std::optional<WorkArea>>([&]() -> ShellResult<std::optional<WorkArea>> {
    auto w = impl_->find(label);
    if (!w) return std::unexpected(w.error());
    GdkWindow* gdk = gtk_widget_get_window((*w)->window);
    if (!gdk) return std::optional<WorkArea>{};
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::optional<WorkArea>{};
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return std::optional<WorkArea>{physical(area, gdk_monitor_get_scale_factor(monitor))};
  });
}

ShellResult<WorkArea> GtkShell::primary_work_area() {
  return impl_->on_ui<WorkArea>([&]() -> ShellResult<WorkArea> {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, 0, 0) : nullptr;
    if (!monitor) return std::unexpected(std::string("no primary monitor"));
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return physical(area, gdk_monitor_get_scale_factor(monitor));
  });
}

ShellResult<WindowSize> GtkShell::outer_size(std::string_view label) {
  return impl_->on_ui<WindowSize>([&]() -> ShellResult<WindowSize> {
    auto w = impl_->find(label);
    if (!w) return std::unexpected(w.error());
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW((*w)->window), &width, &height);
    const int scale = impl_->scale(**w);
    return WindowSize{width * scale, height * scale};
  });
}

ShellResult<void> GtkShell::move_window(std::string_view label, WindowPosition position) {
  return impl_->on_ui<void>([&]() -> ShellResult<void> {
    auto w = impl_->find(label);
    if (!w) return std::unexpected(w.error());
    const int scale = impl_->scale(**w);
    gtk_window_move(GTK_WINDOW((*w)->window), position.x / scale, position.y / scale);
    return {};
  });
}

ShellResult<void> GtkShell::show(std::string_view label) {
  return impl_->on_ui<void>([&] { return impl_->window_action(std::string(label), "show"); });
}

ShellResult<void> GtkShell::hide(std::string_view label) {
  return impl_->on_ui<void>([&] { return impl_->window_action(std::string(label), "hide"); });
}

ShellResult<void> GtkShell::unminimize(std::string_view label) {
  return impl_->on_ui<void>([&] { return impl_->window_action(std::string(label), "unminimize"); });
}

ShellResult<void> GtkShell::set_focus(std::string_view label) {
  return impl_->on_ui<void>([&] { return impl_->window_action(std::string(label), "setFocus"); });
}

std::optional<RgbaImage> GtkShell::decode_png(std::span<const std::uint8_t> png) {
  GdkPixbuf* decoded = pixbuf_from_png(png);
  if (!decoded) return std::nullopt;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(decoded);
  if (!rgba) return std::nullopt;
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.pixels.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    const guint8* line = pixels + static_cast<std::size_t>(row) * stride;
    image.pixels.insert(image.pixels.end(), line, line + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

namespace {

using TrayItemContext = std::pair<GtkShell::Impl*, std::string>;

void on_tray_item(GtkMenuItem*, gpointer data) {
  auto* chosen = static_cast<TrayItemContext*>(data);
  if (chosen->first->tray_spec.on_menu) chosen->first->tray_spec.on_menu(chosen->second);
}

gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (event->type != GDK_BUTTON_PRESS) {
    if (impl->tray_spec.on_icon && event->type == GDK_2BUTTON_PRESS) {
      impl->tray_spec.on_icon(TrayIconEvent::DoubleClick);
    }
    return FALSE;
  }
  const bool menu =
      event->button == 3 || (event->button == 1 && impl->tray_spec.menu_on_left_click);
  if (menu && impl->tray_menu) {
    gtk_menu_popup_at_pointer(GTK_MENU(impl->tray_menu), reinterpret_cast<GdkEvent*>(event));
  }
  if (impl->tray_spec.on_icon) {
    impl->tray_spec.on_icon(menu ? TrayIconEvent::MenuClick : TrayIconEvent::Click);
  }
  return TRUE;
}

}  // namespace

ShellResult<void> GtkShell::create_tray(TraySpec spec) {
  return impl_->on_ui<void>([&]() -> ShellResult<void> {
    Impl& impl = *impl_;
    impl.tray_spec = std::move(spec);
    impl.tray_menu = gtk_menu_new();
    for (const TrayMenuItem& item : impl.tray_spec.menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(on_tray_item), new TrayItemContext(&impl, item.id),
          [](gpointer p, GClosure*) { delete static_cast<TrayItemContext*>(p); }, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(impl.tray_menu), entry);
    }
    gtk_widget_show_all(impl.tray_menu);

    GdkPixbuf* icon = pixbuf_from_rgba(impl.tray_spec.icon);
    if (!icon) return std::unexpected(std::string("the tray icon could not be made"));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    impl.tray = gtk_status_icon_new_from_pixbuf(icon);
    gtk_status_icon_set_tooltip_text(impl.tray, impl.tray_spec.tooltip.c_str());
    gtk_status_icon_set_visible(impl.tray, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
    g_signal_connect(impl.tray, "button-press-event", G_CALLBACK(on_tray_button), &impl);
    return {};
  });
}

void GtkShell::emit(std::string_view event, std::string payload_json) {
  impl_->post([impl = impl_.get(), event = std::string(event), payload = std::move(payload_json)] {
    for (auto& [label, w] : impl->windows) {
      // Listening is part of the event service: a page without it hears nothing.
      if (w.window && impl->bridge.may_listen(label)) {
        impl->dispatch_event(w, event, payload);
      }
    }
  });
}

void GtkShell::post(std::function<void()> task) {
  impl_->post(std::move(task));
}

void GtkShell::call_on_ui(const std::function<void()>& f) {
  (void)impl_->on_ui<bool>([&]() -> ShellResult<bool> {
    f();
    return true;
  });
}

void GtkShell::exit(int code) {
  impl_->exit_code.store(code);
  impl_->post([] { gtk_main_quit(); });
}

ShellResult<int> GtkShell::run(ShellHooks hooks) {
  Impl& impl = *impl_;
  impl.ui_thread = std::this_thread::get_id();
  impl.hooks = std::move(hooks);
  impl.bridge.open(impl.hooks.on_command);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no display"));
  if (auto created = impl.create_windows(); !created) return std::unexpected(created.error());
  impl.running.store(true);
  if (impl.hooks.setup) {
    if (auto ready = impl.hooks.setup(); !ready) {
      impl.running.store(false);
      impl.stopped.store(true);
      impl.bridge.close();
      return std::unexpected(ready.error());
    }
  }
  gtk_main();
  impl.running.store(false);
  impl.stopped.store(true);
  impl.bridge.close();
  return impl.exit_code.load();
}

}  // namespace qx::platform
