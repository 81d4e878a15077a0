/*
 * Runs the operations that callers name by a string key, with JSON arguments and a Responder for
 * the answer. Two constant tables hold them: a synchronous entry returns its answer, which
 * run_operation passes to the responder, while an asynchronous entry gets the responder itself and
 * may answer later. run_operation looks in the asynchronous table first; a synchronous entry also
 * needs the main window. The small helpers in between turn results and errors into the one Answer
 * type the synchronous table shares.
 */
#include <algorithm>
#include <array>

#include "shell/grants.hpp"
#include "shell/gtk/shell.hpp"

namespace shell::gtk {
namespace {

using Answer = std::expected<Json, std::string>;
using SyncFn = Answer (*)(GtkApp&, MainWindow&, const Json&);

// Success becomes JSON null, since these operations have nothing to report but that they worked.
Answer done(const Status& status) {
    if (!status)
        return std::unexpected(status.error());
    return Json(nullptr);
}

// A missing key or a value that is not a number gives 0, so a caller cannot tell it from a 0 that
// was sent.
int int_arg(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_number() ? it->get<int>() : 0;
}

// Only a JSON true counts: a missing key, the number 1 and the text "true" all give false.
bool bool_arg(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// GDK measures in logical pixels, the answers are in physical ones: at scale 2 a rectangle at x
// 100 with width 800 becomes x 200 and width 1600.
Json rect_json(const GdkRectangle& rect, int scale) {
    return {{"position", {{"x", rect.x * scale}, {"y", rect.y * scale}}},
            {"size", {{"width", rect.width * scale}, {"height", rect.height * scale}}}};
}

// Each monitor is converted with its own scale factor, not the window's. No monitor gives JSON
// null, and so does the name when GDK knows no model.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor)
        return nullptr;
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    Json json = rect_json(geometry, scale);
    json["name"] = model ? Json(model) : Json(nullptr);
    json["scaleFactor"] = scale;
    json["workArea"] = rect_json(work, scale);
    return json;
}

template <class T> Answer value(const std::expected<T, std::string>& result) {
    if (!result)
        return std::unexpected(result.error());
    return Json(*result);
}

Answer size_json(const std::expected<Size, std::string>& size) {
    if (!size)
        return std::unexpected(size.error());
    return Json{{"width", size->width}, {"height", size->height}};
}

Answer point_json(const std::expected<Point, std::string>& point) {
    if (!point)
        return std::unexpected(point.error());
    return Json{{"x", point->x}, {"y", point->y}};
}

// Asks GTK for the state at this moment and requests the opposite. It answers as soon as the
// request is made, whereas "window.maximize" in the asynchronous table answers once the window
// shows the change.
Answer toggle_maximize(GtkApp&, MainWindow& w, const Json&) {
    return done(gtk_window_is_maximized(w.gtk()) ? w.unmaximize() : w.maximize());
}

// `run` is a plain function pointer, so the lambdas in the table capture nothing and get all they
// need as arguments.
struct SyncOperation {
    std::string_view key;
    SyncFn run;
};

// The window operations; every size and position is in physical pixels.
constexpr auto kSync = std::to_array<SyncOperation>({
    {"app.identifier", [](GtkApp& a, MainWindow&, const Json&) -> Answer {
         return Json(a.config().identifier);
     }},
    {"app.name", [](GtkApp&, MainWindow&, const Json&) -> Answer { return Json(kProductName); }},
    {"app.version", [](GtkApp&, MainWindow&, const Json&) -> Answer { return Json(QUEN_VERSION); }},
    {"window.center", [](GtkApp&, MainWindow& w, const Json&) -> Answer {
         w.center();
         return Json(nullptr);
     }},
    {"window.close", [](GtkApp&, MainWindow& w, const Json&) { return done(w.close()); }},
    {"window.current_monitor", [](GtkApp&, MainWindow& w, const Json&) -> Answer {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk()));
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk()));
         // The GdkWindow exists only once the widget is realized; before that the answer is null.
         return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
     }},
    {"window.hide", [](GtkApp&, MainWindow& w, const Json&) { return done(w.hide()); }},
    {"window.inner_position", [](GtkApp&, MainWindow& w, const Json&) {
         return point_json(w.outer_position());
     }},
    {"window.inner_size", [](GtkApp&, MainWindow& w, const Json&) {
         return size_json(w.inner_size());
     }},
    {"window.internal_toggle_maximize", toggle_maximize},
    {"window.is_always_on_top", [](GtkApp&, MainWindow& w, const Json&) -> Answer {
         return Json(w.on_top());
     }},
    {"window.is_focused", [](GtkApp&, MainWindow& w, const Json&) -> Answer {
         return Json(gtk_window_is_active(w.gtk()) != FALSE);
     }},
    {"window.is_fullscreen", [](GtkApp&, MainWindow& w, const Json&) {
         return value(w.is_fullscreen());
     }},
    {"window.is_maximized", [](GtkApp&, MainWindow& w, const Json&) {
         return value(w.is_maximized());
     }},
    {"window.is_minimized", [](GtkApp&, MainWindow& w, const Json&) {
         return value(w.is_minimized());
     }},
    {"window.is_visible", [](GtkApp&, MainWindow& w, const Json&) { return value(w.is_visible()); }},
    {"window.minimize", [](GtkApp&, MainWindow& w, const Json&) { return done(w.minimize()); }},
    {"window.outer_position", [](GtkApp&, MainWindow& w, const Json&) {
         return point_json(w.outer_position());
     }},
    {"window.outer_size", [](GtkApp&, MainWindow& w, const Json&) {
         return size_json(w.inner_size());
     }},
    {"window.primary_monitor", [](GtkApp&, MainWindow& w, const Json&) -> Answer {
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.gtk()));
         GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
         // GDK may know no primary monitor, on Wayland for instance; the first one stands in, and
         // with no monitor at all the answer is null.
         return monitor_json(monitor ? monitor : gdk_display_get_monitor(display, 0));
     }},
    {"window.scale_factor", [](GtkApp&, MainWindow& w, const Json&) {
         return value(w.scale_factor());
     }},
    {"window.set_always_on_top", [](GtkApp&, MainWindow& w, const Json& a) {
         return done(w.set_always_on_top(bool_arg(a, "value")));
     }},
    {"window.set_focus", [](GtkApp&, MainWindow& w, const Json&) { return done(w.set_focus()); }},
    {"window.set_min_size", [](GtkApp&, MainWindow& w, const Json& a) -> Answer {
         // The arguments are physical pixels but set_min_size takes logical ones. At scale 2, 801
         // by 600 becomes 400 by 300, as integer division drops the remainder.
         const int scale = w.scale();
         w.set_min_size(int_arg(a, "width") / scale, int_arg(a, "height") / scale);
         return Json(nullptr);
     }},
    {"window.set_position", [](GtkApp&, MainWindow& w, const Json& a) {
         return done(w.set_position({int_arg(a, "x"), int_arg(a, "y")}));
     }},
    {"window.set_size", [](GtkApp&, MainWindow& w, const Json& a) {
         return done(w.set_size({int_arg(a, "width"), int_arg(a, "height")}));
     }},
    {"window.set_title", [](GtkApp&, MainWindow& w, const Json& a) -> Answer {
         const auto it = a.find("title");
         // Unlike the number and boolean arguments, a missing title is an error and not a default;
         // an empty string is a valid title.
         if (it == a.end() || !it->is_string()) return std::unexpected("missing title");
         gtk_window_set_title(w.gtk(), it->get_ref<const std::string&>().c_str());
         return Json(nullptr);
     }},
    {"window.show", [](GtkApp&, MainWindow& w, const Json&) { return done(w.show()); }},
    {"window.start_dragging", [](GtkApp&, MainWindow& w, const Json&) -> Answer {
         w.start_dragging();
         return Json(nullptr);
     }},
    {"window.title", [](GtkApp&, MainWindow& w, const Json&) -> Answer {
         const char* title = gtk_window_get_title(w.gtk());
         // GTK returns null while no title is set, and a JSON string cannot be built from a null
         // pointer.
         return Json(title ? title : "");
     }},
    {"window.toggle_maximize", toggle_maximize},
    {"window.unminimize", [](GtkApp&, MainWindow& w, const Json&) { return done(w.unminimize()); }},
});

// `run` owns the responder and has to resolve or reject it, at once or later; run_operation does
// nothing more after handing it over.
struct AsyncOperation {
    std::string_view key;
    OperationFn run;
};

// The scope check comes before the launch, so a refused address never reaches the system's
// handler. Every refusal returns at once, which keeps it to one answer per call.
void open_url(GtkApp&, const Json& args, Responder responder) {
    const auto it = args.find("url");
    if (it == args.end() || !it->is_string())
        return responder.reject("missing url");
    const auto& url = it->get_ref<const std::string&>();
    if (!url_in_scope(url))
        return responder.reject(url_refusal(url));
    if (auto opened = launch_default(url); !opened)
        return responder.reject(opened.error());
    responder.resolve(Json(nullptr));
}

// Window state changes that answer once the window shows them.
template <GdkWindowState Bit, bool Want> void change_state(GtkApp& app, const Json&, Responder r) {
    if (!app.window())
        return r.reject("no window");
    app.window()->change_state(Bit, Want, std::move(r));
}

// The wanted state comes with the call, so it cannot be a template argument as in change_state.
// Without a boolean "value" the window leaves full screen.
void set_fullscreen(GtkApp& app, const Json& args, Responder r) {
    if (!app.window())
        return r.reject("no window");
    app.window()->change_state(GDK_WINDOW_STATE_FULLSCREEN, bool_arg(args, "value"), std::move(r));
}

constexpr auto kAsync = std::to_array<AsyncOperation>({
    {"dialog.message", message_dialog},
    {"dialog.open", open_dialog},
    {"dialog.save", save_dialog},
    {"opener.open_url", open_url},
    {"window.maximize", change_state<GDK_WINDOW_STATE_MAXIMIZED, true>},
    {"window.set_fullscreen", set_fullscreen},
    {"window.unmaximize", change_state<GDK_WINDOW_STATE_MAXIMIZED, false>},
});

// Compares each entry's key in turn and returns the table's end when none matches, so callers
// compare with the end of the same table.
template <class Table> auto find_in(const Table& table, std::string_view key) {
    return std::ranges::find(table, key, &Table::value_type::key);
}

} // namespace

// Tells only that the key is in a table: run_operation can still refuse a synchronous one while
// there is no window.
bool has_operation(std::string_view key) {
    return find_in(kAsync, key) != kAsync.end() || find_in(kSync, key) != kSync.end();
}

void run_operation(GtkApp& app, std::string_view key, const Json& args, Responder responder) {
    // The responder is moved into the operation, so this branch has to return without touching it
    // again.
    if (auto it = find_in(kAsync, key); it != kAsync.end())
        return it->run(app, args, std::move(responder));
    const auto it = find_in(kSync, key);
    // An unknown key and a missing window get the same refusal. The check also guards the
    // dereference of the window below.
    if (it == kSync.end() || !app.window())
        return responder.reject(acl_refusal(key));
    auto answer = it->run(app, *app.window(), args);
    if (answer)
        responder.resolve(*answer);
    else
        responder.reject(answer.error());
}

} // namespace shell::gtk
