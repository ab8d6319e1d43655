#include "platform/web_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "diagnostics/event.h"
#include "platform/automation_dialog.h"
#include "platform/event_queue.h"
#include "platform/file_drop.h"
#include "platform/frame_sync.h"
#include "platform/tooltip_follow.h"
#include "platform/tooltip_hold.h"
#include "platform/touchpad_pinch.h"
#include "platform/ipc_bridge_script.h"
#include "platform/navigation_policy.h"
#include "platform/view_redraw.h"
#include "platform/web_process_end.h"

namespace platform {

namespace {

constexpr const char* kScheme = "sonvex";

// A JSON string literal for a name that goes into a script.
std::string js_string(const std::string& s) {
    std::string out = "\"";
    diagnostics::event::json_escape_into(out, s);
    out += '"';
    return out;
}

void finish(WebKitURISchemeRequest* request, const SchemeReply& reply) {
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    if (!reply.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : reply.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    soup_message_headers_append(headers, "cache-control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    char buf[16384];
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return body;
}

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
}

}  // namespace

struct WebShell::Impl {
    WebShellConfig config;
    WebShellHandlers handlers;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;

    OrderedEventQueue events;

    // A drag of files from outside the program over the page; the web view's own drags are
    // left to the web view.
    bool file_drag_inside = false;
    bool file_drop_requested = false;
    bool leave_pending = false;
    double drop_x = 0, drop_y = 0;

    // When the start page was last loaded again after its web process died, and when that load
    // finished (none while it is under way).
    std::optional<std::chrono::steady_clock::time_point> last_page_reload;
    std::optional<std::chrono::steady_clock::time_point> reloaded_page_loaded;

    // Told once, as the window begins to leave.
    std::function<void()> leaving;
    void begin_leaving() {
        if (auto fn = std::exchange(leaving, nullptr)) fn();
    }

    void tell(PageTrouble trouble) {
        if (handlers.page_trouble) handlers.page_trouble(trouble);
    }

    void post(std::string_view name, std::string payload) {
        push(PageEvent{std::string(name), std::move(payload), std::nullopt});
    }

    // Events go to the page at the main loop's default priority, as command answers do. At idle
    // priority a page that redraws every frame on a busy machine keeps the loop from ever being
    // idle, and the events (the engine's play states and timing anchors) would wait for seconds.
    void push(PageEvent event) {
        if (events.push(std::move(event))) g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }

    // Files dragged in from elsewhere; drags the page or the window itself started stay the web
    // view's business.
    bool is_external_file_drag(GdkDragContext* context) const {
        GtkWidget* source = gtk_drag_get_source_widget(context);
        if (source == GTK_WIDGET(view) || source == window) return false;
        GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
        for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
            if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
        }
        return false;
    }

    double physical(GtkWidget* widget, int v) const { return static_cast<double>(v) * gtk_widget_get_scale_factor(widget); }

    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->is_external_file_drag(context)) return FALSE;
        impl->leave_pending = false;
        DropPhase phase = impl->file_drag_inside ? DropPhase::Over : DropPhase::Enter;
        impl->file_drag_inside = true;
        impl->post(kFileDropEvent, file_drop_payload(phase, impl->physical(widget, x), impl->physical(widget, y)));
        gdk_drag_status(context, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->file_drag_inside) return;
        // GTK sends a leave just before every drop too: decide once the drop had its chance.
        impl->leave_pending = true;
        g_idle_add([](gpointer p) -> gboolean {
            auto* i = static_cast<Impl*>(p);
            if (i->leave_pending) {
                i->leave_pending = false;
                i->file_drag_inside = false;
                i->post(kFileDropEvent, file_drop_payload(DropPhase::Leave, 0, 0));
            }
            return G_SOURCE_REMOVE;
        }, impl);
    }

    // A pinch (touchpad or two fingers) goes to the page, which zooms its rows with it. The
    // window's own zoom gesture runs before the web view's and claims it, so the web view never
    // magnifies the whole page.
    GtkGesture* pinch = nullptr;
    double pinch_scale = 1.0;

    void post_pinch(PinchPhase phase, double scale) {
        if (!window || !view) return;
        double cx = 0, cy = 0;
        gtk_gesture_get_bounding_box_center(pinch, &cx, &cy);
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(window, GTK_WIDGET(view), static_cast<int>(cx), static_cast<int>(cy), &x, &y);
        pinch_scale = scale;
        post(kPinchEvent, pinch_payload(phase, scale, x, y));
    }

    static void on_pinch_begin(GtkGesture* gesture, GdkEventSequence*, gpointer self) {
        gtk_gesture_set_state(gesture, GTK_EVENT_SEQUENCE_CLAIMED);
        static_cast<Impl*>(self)->post_pinch(PinchPhase::Begin, 1.0);
    }

    static void on_pinch_scale(GtkGestureZoom*, gdouble scale, gpointer self) {
        static_cast<Impl*>(self)->post_pinch(PinchPhase::Update, scale);
    }

    static void on_pinch_end(GtkGesture*, GdkEventSequence*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->post_pinch(PinchPhase::End, impl->pinch_scale);
    }

    // The page draws its own context menus; the web view's menu would offer Back and Reload,
    // and a reload would throw the whole session away.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;
    }

    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->is_external_file_drag(context)) return FALSE;
        impl->file_drop_requested = true;
        impl->leave_pending = false;
        impl->drop_x = impl->physical(widget, x);
        impl->drop_y = impl->physical(widget, y);
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                      guint, guint time, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->file_drop_requested) return;
        impl->file_drop_requested = false;
        impl->file_drag_inside = false;
        std::vector<std::string> uris;
        if (gchar** list = gtk_selection_data_get_uris(data)) {
            for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
            g_strfreev(list);
        }
        std::vector<std::string> paths = paths_from_uris(uris);
        if (!paths.empty() && impl->handlers.files_dropped) impl->handlers.files_dropped(paths);
        if (paths.empty()) {
            impl->post(kFileDropEvent, file_drop_payload(DropPhase::Leave, 0, 0));
        } else {
            impl->post(kFileDropEvent, file_drop_payload(DropPhase::Drop, impl->drop_x, impl->drop_y, paths));
        }
        gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
        // The page has the paths; the web view must not also navigate to the dropped file.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
    }

    // Whether a command request comes from our own page in our own view: its Origin and Referer
    // headers, the view it came from and the page that view shows.
    bool ipc_from_own_page(WebKitURISchemeRequest* request) const {
        std::optional<std::string> origin, referer;
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            if (const char* o = soup_message_headers_get_one(headers, "Origin")) origin = o;
            if (const char* r = soup_message_headers_get_one(headers, "Referer")) referer = r;
        }
        const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
        auto opt = [](const std::optional<std::string>& v) {
            return v ? std::optional<std::string_view>(*v) : std::nullopt;
        };
        return webkit_uri_scheme_request_get_web_view(request) == view &&
               ipc_request_allowed(opt(origin), opt(referer), shown ? shown : "");
    }

    static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::string path = webkit_uri_scheme_request_get_path(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        std::string m = method ? method : "GET";
        if (path.rfind("/__ipc/", 0) == 0) {
            if (m != "POST") {
                finish(request, SchemeReply{405, "text/plain; charset=utf-8", {}, "commands are POSTed"});
                return;
            }
            // Refused before the body is read or anything is dispatched.
            if (!impl->ipc_from_own_page(request)) {
                std::fprintf(stderr, "[web-view] refused a command request from outside the application's page: %s\n",
                             path.c_str());
                finish(request, SchemeReply{403, "text/plain; charset=utf-8", {}, "commands are taken only from the application's own page"});
                return;
            }
            g_object_ref(request);
            impl->handlers.ipc(path, read_body(request), [request](SchemeReply reply) {
                // Replies may come from task threads; WebKit wants them on the main loop.
                on_main_loop([request, reply = std::move(reply)] {
                    finish(request, reply);
                    g_object_unref(request);
                });
            });
            return;
        }
        if (m != "GET" && m != "HEAD") {
            finish(request, SchemeReply{405, "text/plain; charset=utf-8", {}, "method not allowed"});
            return;
        }
        finish(request, impl->handlers.serve(path));
    }

    static gboolean drain(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        auto pending = impl->events.take();
        if (!impl->view) return G_SOURCE_REMOVE;  // the window is gone; nobody is listening
        for (const auto& e : pending) {
            std::string script =
                e.channel ? "window.__SONVEX_IPC__ && window.__SONVEX_IPC__.__channel(" + std::to_string(*e.channel) +
                                ", " + e.payload_json + ");"
                          : "window.__SONVEX_IPC__ && window.__SONVEX_IPC__.__emit(" + js_string(e.name) + ", " +
                                e.payload_json + ");";
            webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
        return G_SOURCE_REMOVE;
    }

    // Closing the window ends the main loop; afterwards nothing may touch the window or the view.
    static void on_window_destroyed(GtkWidget*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->window = nullptr;
        impl->view = nullptr;
        impl->begin_leaving();
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    // Every navigation and every request for a new window passes here: only our own pages load.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string uri = raw ? raw : "";
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        std::optional<std::string_view> test_origin;
        if (impl->config.automation && !impl->config.test_foreign_origin.empty())
            test_origin = impl->config.test_foreign_origin;
        switch (decide_navigation(uri, new_window, webkit_navigation_action_is_user_gesture(action), test_origin)) {
            case NavigationVerdict::Load:
                webkit_policy_decision_use(decision);
                return TRUE;
            case NavigationVerdict::OpenOutside:
                webkit_policy_decision_ignore(decision);
                if (impl->handlers.open_outside) impl->handlers.open_outside(uri);
                return TRUE;
            case NavigationVerdict::Refuse:
                break;
        }
        std::fprintf(stderr, "[web-view] refused to %s %s\n", new_window ? "open a window for" : "navigate to",
                     uri.c_str());
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A dead web process leaves a blank window that answers nothing: say so, and load the page
    // again (web_process_end.h says when).
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        WebProcessEnd end = WebProcessEnd::Crashed;
        if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) end = WebProcessEnd::ExceededMemory;
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) end = WebProcessEnd::Requested;
        const auto now = std::chrono::steady_clock::now();
        // How long the page loaded again has been up: a busy machine may take longer to load it than
        // the pause between reloads, and a page that dies at once would then go round for ever.
        std::optional<double> since;
        if (impl->last_page_reload)
            since = impl->reloaded_page_loaded ? std::chrono::duration<double>(now - *impl->reloaded_page_loaded).count()
                                               : 0.0;
        const bool reload = reload_after_web_process_end(end, since);
        const std::string_view name = web_process_end_name(end);
        const char* shown = webkit_web_view_get_uri(view);
        std::fprintf(stderr, "[web-view] the page's web process ended (%.*s)%s\n", static_cast<int>(name.size()),
                     name.data(), reload ? "; loading the page again" : "");
        impl->tell(PageTrouble{PageTrouble::Kind::ProcessEnded, std::string(name), shown ? shown : "", reload});
        if (!reload || !impl->view) return;
        impl->last_page_reload = now;
        impl->reloaded_page_loaded.reset();
        webkit_web_view_load_uri(view, impl->config.start_url.c_str());
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (event == WEBKIT_LOAD_FINISHED && impl->last_page_reload && !impl->reloaded_page_loaded)
            impl->reloaded_page_loaded = std::chrono::steady_clock::now();
    }

    // A refused navigation and a load that another one replaced are not failures of the page.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;
        const std::string text = error && error->message ? error->message : "unknown error";
        std::fprintf(stderr, "[web-view] %s failed to load: %s\n", uri ? uri : "", text.c_str());
        static_cast<Impl*>(self)->tell(PageTrouble{PageTrouble::Kind::LoadFailed, text, uri ? uri : "", false});
        return FALSE;
    }

    static void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
        const bool answers = webkit_web_view_get_is_web_process_responsive(view);
        std::fprintf(stderr, "[web-view] the page's web process %s\n", answers ? "answers again" : "stopped answering");
        const char* shown = webkit_web_view_get_uri(view);
        static_cast<Impl*>(self)->tell(PageTrouble{
            answers ? PageTrouble::Kind::ResponsiveAgain : PageTrouble::Kind::Unresponsive, {}, shown ? shown : "", false});
    }

    // Ctrl+Q: the desktop's usual Quit, taken exactly like the window's close button, so the same
    // exit handling follows. The window sees the keys before the page does.
    static gboolean on_quit_keys(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
        return TRUE;
    }

    // Pages never get windows of their own.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
        return static_cast<Impl*>(self)->view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, impl->config.app_name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(impl->config.app_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
    }
};

bool init_display(int* argc, char*** argv, std::string* error) {
    if (gtk_init_check(argc, argv)) return true;
    if (error) *error = "cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)";
    return false;
}

WebShell::WebShell(const WebShellConfig& config, WebShellHandlers handlers) : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    impl_->handlers = std::move(handlers);

    impl_->context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(impl_->context, kScheme, &Impl::on_scheme, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (config.automation) {
        webkit_web_context_set_automation_allowed(impl_->context, TRUE);
        g_signal_connect(impl_->context, "automation-started", G_CALLBACK(&Impl::on_automation_started),
                         impl_.get());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge goes into our own pages only (the script checks its origin as well).
    const gchar* const own_pages[] = {"sonvex://localhost/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kIpcBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                               "user-content-manager", content, "is-controlled-by-automation",
                                               config.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl_.get());
    g_signal_connect(impl_->view, "create", G_CALLBACK(&Impl::on_create), impl_.get());
    g_signal_connect(impl_->view, "context-menu", G_CALLBACK(&Impl::on_context_menu), nullptr);
    g_signal_connect(impl_->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), impl_.get());
    g_signal_connect(impl_->view, "load-failed", G_CALLBACK(&Impl::on_load_failed), impl_.get());
    g_signal_connect(impl_->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl_.get());
    g_signal_connect(impl_->view, "notify::is-web-process-responsive", G_CALLBACK(&Impl::on_responsive_changed),
                     impl_.get());
    const auto& bg = config.background;
    GdkRGBA page_bg{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
    webkit_web_view_set_background_color(impl_->view, &page_bg);
    g_signal_connect(impl_->view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), impl_.get());
    g_signal_connect(impl_->view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), impl_.get());
    g_signal_connect(impl_->view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), impl_.get());
    g_signal_connect(impl_->view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), impl_.get());
    follow_dropped_tooltips(GTK_WIDGET(impl_->view));
    redraw_whole_after_partial_draws(GTK_WIDGET(impl_->view));

    impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: rgb(" + std::to_string(bg.r) + "," + std::to_string(bg.g) + "," +
                       std::to_string(bg.b) + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(impl_->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The title is ours; the page's document title never replaces it.
    gtk_window_set_title(GTK_WINDOW(impl_->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(impl_->window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    const auto icon_bytes = static_cast<std::size_t>(config.icon_size) * static_cast<std::size_t>(config.icon_size) * 4;
    if (config.icon_size > 0 && config.icon_rgba.size() == icon_bytes) {
        GBytes* pixels = g_bytes_new(config.icon_rgba.data(), icon_bytes);
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_size,
                                                    config.icon_size, config.icon_size * 4);
        g_bytes_unref(pixels);
        gtk_window_set_icon(GTK_WINDOW(impl_->window), icon);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
    g_signal_connect(impl_->window, "destroy", G_CALLBACK(&Impl::on_window_destroyed), impl_.get());
    impl_->pinch = gtk_gesture_zoom_new(impl_->window);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(impl_->pinch), GTK_PHASE_CAPTURE);
    g_signal_connect(impl_->pinch, "begin", G_CALLBACK(&Impl::on_pinch_begin), impl_.get());
    g_signal_connect(impl_->pinch, "scale-changed", G_CALLBACK(&Impl::on_pinch_scale), impl_.get());
    g_signal_connect(impl_->pinch, "end", G_CALLBACK(&Impl::on_pinch_end), impl_.get());
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, static_cast<GtkAccelFlags>(0),
                            g_cclosure_new(G_CALLBACK(&Impl::on_quit_keys), impl_.get(), nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(impl_->window), keys);
    g_object_unref(keys);
    drop_frame_sync_without_window_manager(impl_->window);
    gtk_widget_show_all(impl_->window);
}

WebShell::~WebShell() {
    if (impl_->window) gtk_widget_destroy(impl_->window);
    if (impl_->pinch) g_object_unref(impl_->pinch);
    // Callbacks already queued for this window (event drains, drag bookkeeping) run now, while
    // what they point at still exists.
    // Bounded: a source that keeps re-arming itself must not hold the program up.
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    if (impl_->context) g_object_unref(impl_->context);
}

void WebShell::load_start_page() { webkit_web_view_load_uri(impl_->view, impl_->config.start_url.c_str()); }

void WebShell::post_event(const std::string& name, const std::string& payload_json) {
    impl_->push(PageEvent{name, payload_json, std::nullopt});
}

void WebShell::post_channel(std::uint64_t channel, const std::string& message_json) {
    impl_->push(PageEvent{{}, message_json, channel});
}

std::pair<int, int> WebShell::inner_size() const {
    if (!impl_->view) return {0, 0};
    GtkWidget* view = GTK_WIDGET(impl_->view);
    int scale = gtk_widget_get_scale_factor(view);
    return {gtk_widget_get_allocated_width(view) * scale, gtk_widget_get_allocated_height(view) * scale};
}

int WebShell::scale_factor() const { return impl_->view ? gtk_widget_get_scale_factor(GTK_WIDGET(impl_->view)) : 1; }

namespace {

struct ChooserState {
    GtkFileChooserNative* dialog = nullptr;
    FileChooserDone done;
    GtkWidget* view = nullptr;  // whose tooltips wait for the chooser to close (a reference)
};

void on_chooser_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* state = static_cast<ChooserState*>(data);
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(state->dialog));
        for (GSList* n = names; n; n = n->next) {
            paths.emplace_back(static_cast<char*>(n->data));
            g_free(n->data);
        }
        g_slist_free(names);
        chosen = std::move(paths);
    }
    FileChooserDone done = std::move(state->done);
    g_object_unref(state->dialog);
    release_tooltips(state->view);
    g_object_unref(state->view);
    delete state;
    done(std::move(chosen));
}

struct DragState {
    std::vector<std::string> uris;
    std::function<void(bool)> done;
    bool failed = false;
    gulong get_id = 0, failed_id = 0, end_id = 0;
    GtkWidget* source = nullptr;
    // The web view whose press the drag took over; it is told the button came up when the drag ends.
    GtkWidget* pressed_view = nullptr;
};

// The drag's grab takes the button's release away from the web view, which then still holds the
// press: it would swallow the user's next press as part of that one (no pointerdown reaches the
// page) and only the release after it ends the old press, so every other drag would fail. A
// release where the pointer now is ends the press the drag began with.
void release_press_in(GtkWidget* view) {
    GdkWindow* window = gtk_widget_get_window(view);
    GdkSeat* seat = window ? gdk_display_get_default_seat(gdk_window_get_display(window)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = 1;
    event->button.state = GDK_BUTTON1_MASK;
    gdk_event_set_device(event, pointer);
    gdk_window_get_device_position_double(window, pointer, &event->button.x, &event->button.y, nullptr);
    gdk_device_get_position_double(pointer, nullptr, &event->button.x_root, &event->button.y_root);
    gtk_widget_event(view, event);
    gdk_event_free(event);
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* state = static_cast<DragState*>(user);
    std::vector<gchar*> uris;
    for (auto& u : state->uris) uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
    static_cast<DragState*>(user)->failed = true;
    return FALSE;
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer user) {
    auto* state = static_cast<DragState*>(user);
    g_signal_handler_disconnect(state->source, state->get_id);
    g_signal_handler_disconnect(state->source, state->failed_id);
    g_signal_handler_disconnect(state->source, state->end_id);
    auto done = std::move(state->done);
    bool dropped = !state->failed;
    if (state->pressed_view) {
        release_press_in(state->pressed_view);
        g_object_unref(state->pressed_view);
    }
    // Disconnecting inside the handler is safe; the state goes once every handler is gone.
    g_idle_add([](gpointer p) -> gboolean {
        delete static_cast<DragState*>(p);
        return G_SOURCE_REMOVE;
    }, state);
    if (done) done(dropped);
}

}  // namespace

void WebShell::choose_files(const FileChooserRequest& request, FileChooserDone done) {
    if (!impl_->window) return done(std::nullopt);
    // Under the end-to-end harness the answer may be given up front; answered on the next turn
    // of the loop, as a real chooser would.
    if (auto answer = automation_dialog_answer(impl_->config.automation, [](const char* k) { return std::getenv(k); })) {
        on_main_loop([done = std::move(done), answer = std::move(*answer)]() mutable { done(std::move(answer)); });
        return;
    }
    GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = request.title.empty() ? nullptr : request.title.c_str();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title, GTK_WINDOW(impl_->window), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!request.save) gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_path.empty()) {
        std::string p = request.default_path;
        if (request.save) {
            auto slash = p.rfind('/');
            if (slash == std::string::npos) {
                gtk_file_chooser_set_current_name(chooser, p.c_str());
            } else {
                if (slash > 0) gtk_file_chooser_set_current_folder(chooser, p.substr(0, slash).c_str());
                gtk_file_chooser_set_current_name(chooser, p.substr(slash + 1).c_str());
            }
        } else if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    for (const auto& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    auto* state = new ChooserState{dialog, std::move(done), GTK_WIDGET(g_object_ref(impl_->view))};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), state);
    hold_tooltips(state->view);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

bool WebShell::start_file_drag(const std::vector<std::string>& paths, const std::string& icon,
                               std::function<void(bool dropped)> done, std::string* error) {
    // A drag starts from a held pointer button (the page asks while the user drags a row out);
    // without one, GTK would keep the pointer grabbed until some later click drops the files.
    if (!impl_->window) {
        if (error) *error = "the window is closed";
        return false;
    }
    GdkWindow* gdk_window = gtk_widget_get_window(impl_->window);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(impl_->window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    if (gdk_window && pointer) gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    constexpr int kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
    if ((mask & kButtons) == 0) {
        if (error) *error = "the drag could not start: no pointer button is held down";
        return false;
    }
    auto* state = new DragState;
    for (const auto& p : paths) {
        gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        if (!uri) {
            delete state;
            if (error) *error = "not a file path: " + p;
            return false;
        }
        state->uris.emplace_back(uri);
        g_free(uri);
    }
    state->done = std::move(done);
    // The window is the drag's source, so the web view's own drags stay untouched.
    state->source = impl_->window;
    state->get_id = g_signal_connect(state->source, "drag-data-get", G_CALLBACK(on_drag_data_get), state);
    state->failed_id = g_signal_connect(state->source, "drag-failed", G_CALLBACK(on_drag_failed), state);
    state->end_id = g_signal_connect(state->source, "drag-end", G_CALLBACK(on_drag_end), state);

    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    GdkEvent* event = gtk_get_current_event();
    GdkDragContext* context =
        gtk_drag_begin_with_coordinates(state->source, targets, GDK_ACTION_COPY, 1, event, -1, -1);
    gtk_target_list_unref(targets);
    if (event) gdk_event_free(event);
    if (!context) {
        g_signal_handler_disconnect(state->source, state->get_id);
        g_signal_handler_disconnect(state->source, state->failed_id);
        g_signal_handler_disconnect(state->source, state->end_id);
        delete state;
        if (error) *error = "the drag could not start (no pointer is held down over the window)";
        return false;
    }
    GdkPixbuf* pixbuf = icon.empty() ? nullptr : gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
    if (pixbuf) {
        gtk_drag_set_icon_pixbuf(context, pixbuf, 0, 0);
        g_object_unref(pixbuf);
    } else {
        gtk_drag_set_icon_default(context);
    }
    // The button can be let go between the check above and the drag's grab: the release then went
    // to the page, and the drag would wait for the next click to drop (eating that click). Asked
    // again now that the grab is in place, a button still held will end the drag itself; one let
    // go cancels it, on the next turn of the loop so the caller hears of the start first.
    GdkModifierType after = static_cast<GdkModifierType>(0);
    if (gdk_window && pointer) gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &after);
    if ((after & kButtons) != 0) {
        // The release will go to the drag now, not to the web view that saw the press.
        state->pressed_view = GTK_WIDGET(g_object_ref(impl_->view));
    } else {
        g_idle_add([](gpointer p) -> gboolean {
            auto* ctx = static_cast<GdkDragContext*>(p);
            gtk_drag_cancel(ctx);
            g_object_unref(ctx);
            return G_SOURCE_REMOVE;
        }, g_object_ref(context));
    }
    return true;
}

void WebShell::quit() {
    on_main_loop([impl = impl_.get()] {
        impl->begin_leaving();
        gtk_main_quit();
    });
}

void WebShell::on_leaving(std::function<void()> fn) { impl_->leaving = std::move(fn); }

bool launch_default_for_uri(const std::string& uri, std::string* error) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return true;
    if (error) *error = err ? err->message : "no program could open it";
    if (err) g_error_free(err);
    return false;
}

void WebShell::bring_forward() {
    if (!impl_->window) return;
    GtkWindow* w = GTK_WINDOW(impl_->window);
    gtk_window_deiconify(w);
    gtk_widget_show(impl_->window);
    gtk_window_present(w);
}

void WebShell::on_main_loop(std::function<void()> fn) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_once, new std::function<void()>(std::move(fn)),
                               nullptr);
}

unsigned WebShell::watch_fd(int fd, std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    return g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        f, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void WebShell::unwatch(unsigned watch) {
    if (watch != 0) g_source_remove(watch);
}

void WebShell::on_stop_signals(std::function<void(int)> fn) {
    struct Watch {
        int signo;
        std::function<void(int)>* fn;
    };
    auto* shared = new std::function<void(int)>(std::move(fn));
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signo, [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            (*w->fn)(w->signo);
            return G_SOURCE_CONTINUE;
        }, new Watch{signo, shared});
    }
}

void WebShell::run() { gtk_main(); }

bool show_critical_alert(const std::string& title, const std::string& text, int seconds) {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Nobody may be there to dismiss it: close it ourselves after the given time.
    struct Timer {
        GtkWidget* dialog;
        bool fired = false;
    } timer{dialog};
    guint id = g_timeout_add_seconds(static_cast<guint>(seconds), [](gpointer d) -> gboolean {
        auto* t = static_cast<Timer*>(d);
        t->fired = true;
        gtk_dialog_response(GTK_DIALOG(t->dialog), GTK_RESPONSE_DELETE_EVENT);
        return G_SOURCE_REMOVE;
    }, &timer);
    gtk_dialog_run(GTK_DIALOG(dialog));
    if (!timer.fired) g_source_remove(id);
    gtk_widget_destroy(dialog);
    return true;
}

}  // namespace platform
