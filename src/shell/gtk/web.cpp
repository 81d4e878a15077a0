/*
 * Builds the web view that shows the page and connects it to the application. create_webview
 * settles how layers are painted, makes the context with its URI schemes, adds the bridge script,
 * creates the view, connects its signals and only then loads the start page. The page reaches the
 * application through scheme requests and bridge messages; answers that may be ready on another
 * thread go back through post_to_main. The other handlers decide navigation, trim the context
 * menu, pass presses and motion to the window, and turn GTK's drag signals into events for the
 * page.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "base/log.hpp"
#include "shell/grants.hpp"
#include "shell/gtk/gl.hpp"
#include "shell/gtk/shell.hpp"

namespace shell::gtk {
namespace {
// Items that are not listed, custom ones included, fall to the default and are dropped from the
// menu.
bool is_edit_action(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return true;
    default:
        return false;
    }
}

} // namespace

// Walks the menu once and removes afterwards, since removing an item during the walk would change
// the list being walked. A separator stays pending until an edit action follows it. For Cut,
// separator, Reload, separator, Paste, the second separator and Reload are dropped, which leaves
// Cut, separator, Paste.
void keep_edit_actions(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> drop;
    WebKitContextMenuItem* pending_separator = nullptr;
    bool any = false;
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // Before the first edit action, or with another separator already pending, this one
            // would divide nothing.
            if (!any || pending_separator)
                drop.push_back(item);
            else
                pending_separator = item;
        } else if (is_edit_action(webkit_context_menu_item_get_stock_action(item))) {
            any = true;
            pending_separator = nullptr;
        } else {
            drop.push_back(item);
        }
    }
    // No edit action came after it, so it would end the menu.
    if (pending_separator)
        drop.push_back(pending_separator);
    for (auto* item : drop)
        webkit_context_menu_remove(menu, item);
}

namespace {

// On a software GL renderer the web process paints its layers with the CPU: painting them
// through GL there costs about 50 MB more and is no faster. Compositing itself stays on GL,
// which the page needs to show over the video. Set before the web process starts, which reads
// it; a value the user set is kept.
// `probe` is empty when the system has no render node.
void choose_painting(const std::optional<RendererProbe>& probe) {
    const std::string renderer = probe ? probe->renderer() : std::string();
    // An empty name counts as software: there is either no render node or no OpenGL on the
    // display.
    const bool software = renderer.empty() || software_renderer(renderer);
    if (software && probe)
        paint_layers_with_cpu(); // without a probe, run_app chose before the probe started
    const std::string source =
        probe ? fmt::format("GL renderer \"{}\"", renderer.empty() ? "none" : renderer)
              : std::string("no GPU render node");
    qlog::info(kTarget, "{}: the page's layers are painted {}", source,
               software ? "by the CPU" : "with GL");
}

// The origin must be followed by the end or a slash. A plain prefix test would also accept a
// longer host name that begins with the same text.
bool is_app_uri(std::string_view uri) {
    return uri.starts_with(kAppOrigin) &&
           (uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/');
}

// Sends one complete answer; main thread. g_bytes_new copies the body, so `answer` need not
// outlive the call.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    // Without a content type none is set, rather than an empty one.
    if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes over the headers, which is why they are not released below with the other
    // objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Answers inside the callback, so unlike serve_extra it needs no reference of its own on the
// request.
void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    guarded("app scheme", [&] {
        auto* app = static_cast<GtkApp*>(data);
        finish(request, app->assets().serve(webkit_uri_scheme_request_get_uri(request)));
        app->note_page_requested();
    });
}

// Borrows both pointers. `scheme` points into the application's config, so that list must neither
// move nor change while the scheme is registered. The context deletes the slot through the destroy
// function given at registration.
struct SchemeSlot {
    GtkApp* app;
    const UriScheme* scheme;
};

void serve_extra(WebKitURISchemeRequest* request, gpointer data) {
    guarded("scheme", [&] {
        auto* slot = static_cast<SchemeSlot*>(data);
        // The handler may answer after this callback has returned, so the request is kept alive
        // until the posted function has finished it. That function also brings the answer back to
        // the main thread, from whichever thread it was given.
        g_object_ref(request);
        // Taken out of the slot so that a late answer does not depend on the slot still being
        // there.
        GtkApp* app = slot->app;
        SchemeResponder responder([app, request](SchemeResponse answer) {
            app->post_to_main([request, answer = std::move(answer)] {
                finish(request, answer);
                g_object_unref(request);
            });
        });
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        slot->scheme->handler(
            *app,
            {.uri = webkit_uri_scheme_request_get_uri(request), .method = method ? method : "GET"},
            std::move(responder));
    });
}

// Takes a call from the page. The view must be showing one of the application's own addresses and
// the message must be a string; then parse_bridge_message checks it against the token. A message
// refused here is answered at once, an accepted one through the responder. TRUE tells WebKit that
// the reply is taken care of, even when it comes later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    guarded("bridge message", [&] {
        auto* app = static_cast<GtkApp*>(data);
        WebKitWebView* view = app->window() ? app->window()->webview() : nullptr;
        // Without a window or an address there is nothing to check the caller against, so the
        // message is refused.
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        if (!uri || !is_app_uri(uri) || !jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "not allowed");
            return;
        }
        gchar* text = jsc_value_to_string(value);
        auto call = parse_bridge_message(text ? text : "", app->token());
        g_free(text);
        if (!call) {
            webkit_script_message_reply_return_error_message(reply, call.error().c_str());
            return;
        }
        // The reply and the script context have to outlast this callback, as the answer comes
        // later. Both references are dropped in the posted function, on the main thread, after the
        // answer is sent.
        webkit_script_message_reply_ref(reply);
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        Responder responder([app, reply, context](bool ok, std::string json) {
            // A successful result of at least kTextReplyMinBytes travels through WebKit's error
            // reply as plain text; shorter results and all failures go as a JavaScript string. An
            // error reply on the page's side therefore does not by itself mean that the call
            // failed: the envelope tells.
            const bool as_text = ok && json.size() >= kTextReplyMinBytes;
            auto envelope = as_text ? ascii_reply_envelope(json) : reply_envelope(ok, json);
            json = {};
            app->post_to_main([reply, context, as_text, envelope = std::move(envelope)] {
                if (as_text) {
                    webkit_script_message_reply_return_error_message(reply, envelope.c_str());
                } else {
                    JSCValue* answer = jsc_value_new_string(context, envelope.c_str());
                    webkit_script_message_reply_return_value(reply, answer);
                    g_object_unref(answer);
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
        app->enqueue_call(std::move(*call), std::move(responder));
    });
    return TRUE;
}

// Picks the link clicks that the system should open: those that ask for a new window, or that are
// made with Ctrl or Shift held. Ctrl and a click on an https: link qualifies; a plain click that
// would navigate the page itself does not.
bool opens_in_system(WebKitNavigationAction* action, WebKitPolicyDecisionType type) {
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        return false;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool held = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && !held)
        return false;
    // Button 1 is the left one and 0 means the click came without a mouse, from the keyboard for
    // instance; both pass, while middle and right do not.
    if (webkit_navigation_action_get_mouse_button(action) > 1)
        return false;
    if (modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK))
        return false;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view text = uri ? uri : "";
    constexpr auto kSchemes =
        std::to_array<std::string_view>({"http:", "https:", "mailto:", "tel:"});
    // Other schemes, file: among them, are not handed to the system.
    return std::ranges::any_of(kSchemes, [&](auto scheme) { return text.starts_with(scheme); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Responses are left to WebKit's default handling; returning FALSE says that no decision was
    // made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    guarded("navigation policy", [&] {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view text = uri ? uri : "";
        // Only a navigation in place may use an application address. A request for a new window is
        // ignored below even for the application's own pages.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(text)) {
            webkit_policy_decision_use(decision);
            return;
        }
        // The page never leaves its origin; some links go to the system's handler instead.
        if (opens_in_system(action, type))
            (void)launch_default(text);
        webkit_policy_decision_ignore(decision);
    });
    return TRUE;
}

// The page draws its own menus; a text field keeps the web view's edit menu.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
    // TRUE keeps WebKit from showing a menu.
    if (!webkit_hit_test_result_context_is_editable(hit))
        return TRUE;
    keep_edit_actions(menu);
    // When no edit action is left, no menu is shown instead of an empty one.
    return webkit_context_menu_get_n_items(menu) == 0;
}

// A press on a resize edge is kept from the page. Any other press is noted for the window and
// still goes on to the web view.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    bool taken = false;
    guarded("button press", [&] {
        if (auto* window = static_cast<GtkApp*>(data)->window()) {
            taken = window->resize_from_edge(*event);
            if (!taken)
                window->note_button_press(*event);
        }
    });
    return taken;
}

// While the pointer is over a resize edge the web view does not get the motion.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    bool taken = false;
    guarded("pointer motion", [&] {
        if (auto* window = static_cast<GtkApp*>(data)->window())
            taken = window->track_edge_cursor(widget, *event);
    });
    return taken;
}

// An automation session drives the existing main view; no second one is made for it.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    return app->window() ? app->window()->webview() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// Files dropped on the window go to the page as the shell's drag-and-drop events.
struct DropState {
    // Shared by the four drag handlers. `entered` is set once the first motion has asked for the
    // file list, `dropping` from the drop until its data has arrived; x and y are the last
    // position in physical pixels.
    GtkApp* app;
    bool dropping = false;
    bool entered = false;
    int x = 0, y = 0;
};

Json drop_position(const DropState& state) {
    return {{"x", state.x}, {"y", state.y}};
}

// Entries that are no local file, such as an http: address, are skipped, and data without a URI
// list gives an empty vector. So the result can be shorter than what was dragged.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** uri = uris; uri && *uri; ++uri) {
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

// The first motion only asks for the file list, and on_drag_data sends "drag-enter" when it
// arrives; later motions send "drag-over". The position is scaled to physical pixels: x 150 at
// scale 2 is reported as 300.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
    guarded("drag motion", [&] {
        auto* state = static_cast<DropState*>(data);
        const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
        state->x = x * scale;
        state->y = y * scale;
        if (!state->entered) {
            state->entered = true;
            gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"),
                              time);
        } else {
            state->app->emit("drag-over", {{"position", drop_position(*state)}});
        }
        // Answered on every motion, so that the drag's source keeps seeing that a copy is accepted
        // here.
        gdk_drag_status(context, GDK_ACTION_COPY, time);
    });
    // TRUE claims the drag for this widget and keeps the web view's own handler from running.
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    // The signal has no return value that could claim it, so stopping its emission is what keeps
    // the web view's own handler out.
    g_signal_stop_emission_by_name(widget, "drag-leave");
    guarded("drag leave", [&] {
        auto* state = static_cast<DropState*>(data);
        // GTK sends a leave right before every drop: only a leave that no drop follows in
        // the same dispatch reaches the page.
        state->app->post_to_main([state] {
            // By now a drop, if there was one, has set `dropping`, and on_drag_data will end the
            // drag instead. Without `entered` there is no drag left to end.
            if (state->dropping || !state->entered)
                return;
            state->entered = false;
            state->app->emit("drag-leave", Json::object());
        });
    });
}

// Asks for the file list again and leaves the rest to on_drag_data.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
    guarded("drag drop", [&] {
        auto* state = static_cast<DropState*>(data);
        const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
        state->x = x * scale;
        state->y = y * scale;
        // Set before the data is requested, since on_drag_data tells a drop from an entering drag
        // by this flag alone.
        state->dropping = true;
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    });
    return TRUE;
}

// Receives the file list for both requests: the first motion's becomes "drag-enter", the drop's
// becomes "drag-drop".
void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                  guint, guint time, gpointer user) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    guarded("drag data", [&] {
        auto* state = static_cast<DropState*>(user);
        const Json payload{{"paths", dropped_paths(data)}, {"position", drop_position(*state)}};
        if (state->dropping) {
            state->app->emit("drag-drop", payload);
            state->dropping = false;
            // Cleared so that the next drag starts with "drag-enter" again.
            state->entered = false;
            // Reports success without asking the source to delete its data, as the drop is a copy.
            // Only a drop is finished this way; a drag that merely entered goes on.
            gtk_drag_finish(context, TRUE, FALSE, time);
        } else {
            state->app->emit("drag-enter", payload);
        }
    });
}

void connect_drops(GtkApp& app, WebKitWebView* view) {
    auto* state = new DropState{&app}; // lives as long as the view, which lives until _exit
    GtkWidget* widget = GTK_WIDGET(view);
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_drag_motion), state);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_drag_leave), state);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drag_drop), state);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data), state);
}

// With an empty data folder the website data lives in memory only; otherwise it is kept in that
// folder, with the cache in its "cache" subfolder.
WebKitWebContext* create_context(GtkApp& app) {
    const auto& dir = app.config().webview_data_dir;
    WebKitWebsiteDataManager* data =
        dir.empty() ? webkit_website_data_manager_new_ephemeral()
                    : webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                      "base-cache-directory",
                                                      (dir / "cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager.
    g_object_unref(data);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_web_context_register_uri_scheme(context, kAppScheme.data(), serve_app, &app, nullptr);
    // Secure keeps the scheme from being treated as insecure content; CORS-enabled lets pages make
    // cross-origin requests to it, subject to the response headers. The schemes from the config
    // get the same two settings.
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());
    for (const auto& scheme : app.config().uri_schemes) {
        auto* slot = new SchemeSlot{&app, &scheme};
        webkit_web_context_register_uri_scheme(
            context, scheme.name.c_str(), serve_extra, slot,
            +[](gpointer slot) { delete static_cast<SchemeSlot*>(slot); });
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
    }

    const char* allow = std::getenv("QUEN_ALLOW_AUTOMATION");
    // Both the config and the variable, which must be exactly "1", have to agree. automation_on
    // repeats this test, so the two must change together: a session can only take over a view that
    // was created as controlled by automation.
    if (app.config().automation && allow && std::string_view(allow) == "1") {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
    }
    return context;
}

bool automation_on(const GtkApp& app) {
    const char* allow = std::getenv("QUEN_ALLOW_AUTOMATION");
    return app.config().automation && allow && std::string_view(allow) == "1";
}

} // namespace

// Main thread, once the application's config and token are in place, as both are read here. The
// caller receives the view and, through `context_out`, the reference to the context.
WebKitWebView* create_webview(GtkApp& app, WebKitWebContext** context_out) {
    // The probe is held until the view exists, by when the view has loaded the GL driver itself:
    // let go earlier, the driver would load again. Without a render node the renderer can only
    // be a software one, so the web process starts without waiting for the probe's answer.
    std::optional<RendererProbe> probe;
    if (render_node_present())
        probe.emplace(app.take_renderer());
    choose_painting(probe);
    WebKitWebContext* context = create_context(app);
    *context_out = context;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kBridgeHandler.data(), nullptr);
    // The detail after "::" limits the signal to messages sent to this handler.
    g_signal_connect(content,
                     fmt::format("script-message-with-reply-received::{}", kBridgeHandler).c_str(),
                     G_CALLBACK(on_script_message), &app);
    const auto source = bridge_script(app.token());
    // Injected at document start, so the bridge is there before the page's own scripts run, and
    // into the top frame only, so the script with the token does not go into subframes.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    // Lets the page start playback by itself, without a click first.
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    // The context, the content manager and the automation flag can only be given while the view is
    // constructed, hence g_object_new with properties instead of setters afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", automation_on(app) ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    // Zero alpha lets whatever lies behind the view show wherever the page paints nothing.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &app);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &app);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &app);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), &app);
    connect_drops(app, view);
    // Loaded last, so that the policy handler, the bridge and the drop handlers are in place for
    // the first page.
    webkit_web_view_load_uri(view, kAppStartUrl.data());
    // Collects the unused probe and lets it go. This can wait for the probe's thread, so it comes
    // after the load has been started.
    if (!probe)
        (void)app.take_renderer();
    return view;
}

} // namespace shell::gtk
