// A small program on the native shell with its own page, driven by test_shell_native.
// It prints one line per observation on standard output.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "fixture.hpp"
#include "shell/builder.hpp"
#include "shell/gtk/shell.hpp"

#include <gdk/gdkx.h>
#undef Status // X11's, not the shell's

namespace {

// The inline script sets window.bootRan, which the page's "csp" report reads to tell that a script
// allowed by its hash did run. Changing that script's text, white space included, changes its
// hash, so the one given in page() has to change with it.
constexpr std::string_view kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title>
<style nonce="__QUEN_STYLE_NONCE__">body { background: transparent; }</style>
<script>window.bootRan = true;</script>
<script type="module" src="/app.js"></script>
</head><body><p>page</p></body></html>)HTML";

// run() asks the backend for the mode and hands over to one function by it; without a match it
// goes through the checks in order, ending with the events and the reveal. Each result goes out by
// the "report" command, which prints it, and settle() turns a rejection into a value so that a
// refused call is reported like an answered one. "done" ends the program; frame() and drag() do
// not send it, so in those modes the program goes on until something else ends it.
constexpr std::string_view kScript = R"JS(
const q = window.__QUEN__;
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
const report = (name, value) => q.invoke("report", { name, value });
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
const idle = () => new Promise((r) => setTimeout(r, 0));

// The whole window in two colours: a title band over the page, for a screenshot of the screen.
async function frame() {
  document.body.style.cssText = "margin: 0; background: rgb(0, 128, 255)";
  const bar = document.createElement("div");
  bar.style.cssText = "position: fixed; left: 0; top: 0; right: 0; height: 44px; background: rgb(255, 0, 128)";
  document.body.appendChild(bar);
  await q.invoke("reveal", {});
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await report("frame", { width: innerWidth, height: innerHeight });
}

// Each state change has shown, size included, by the time its operation answers.
async function states() {
  await q.invoke("reveal", {});
  const normal = await q.window.inner_size();
  await q.window.maximize();
  const maximized = { state: await q.window.is_maximized(), size: await q.window.inner_size() };
  await q.window.unmaximize();
  const restored = { state: await q.window.is_maximized(), size: await q.window.inner_size() };
  await q.window.set_fullscreen({ value: true });
  const full = { state: await q.window.is_fullscreen(), size: await q.window.inner_size() };
  await q.window.set_fullscreen({ value: false });
  const back = { state: await q.window.is_fullscreen(), size: await q.window.inner_size() };
  const started = performance.now();
  await q.window.unmaximize();
  await report("states", { normal, maximized, restored, full, back, noChangeMs: performance.now() - started });
  await q.invoke("done", {});
}

// A new size, centred at once, as the player's window-size menu asks: where the window ends.
async function center() {
  await q.invoke("reveal", {});
  const pause = () => new Promise((r) => setTimeout(r, 50));
  // Placed on the screen first, as a window the user is watching is (bounded waits throughout).
  for (let i = 0; i < 200 && !(await settle(q.window.outer_position())).ok; i++) await pause();
  await q.window.set_size({ width: 640, height: 360 });
  await q.window.center();
  // The window manager carries both out in its own time: wait until they have shown.
  let at = null, size = null, last = "";
  for (let i = 0; i < 100; i++) {
    await pause();
    at = (await settle(q.window.outer_position())).ok ?? null;
    size = (await settle(q.window.inner_size())).ok ?? null;
    const now = JSON.stringify([at, size]);
    if (at && size?.width === 640 && size?.height === 360 && now === last) break;
    last = now;
  }
  await report("center", { at, size, screen: { width: screen.availWidth, height: screen.availHeight } });
  await q.invoke("done", {});
}

// A press on the page asks for a window move, as the title bar does; "drag-click" asks only once
// the button is up again, as a click shorter than the page's round trip does.
async function drag(mode) {
  document.body.style.cssText = "margin: 0; background: rgb(0, 128, 255)";
  await q.invoke("reveal", {});
  const pause = () => new Promise((r) => setTimeout(r, 50));
  for (let i = 0; i < 200 && !(await settle(q.window.outer_position())).ok; i++) await pause();
  const released = new Promise((r) => addEventListener("mouseup", r, { once: true }));
  addEventListener("mousedown", async () => {
    if (mode === "drag-click") await released;
    await q.window.start_dragging();
    await report("asked", {});
  }, { once: true });
  await report("ready", {});
}

// File dialogs opened without a start path: the folder each one shows first.
async function dialogs() {
  await q.invoke("reveal", {});
  const shown = [];
  for (const args of [{ directory: true }, { directory: true, startIn: "music" },
                      { multiple: true, startIn: "videos" }]) {
    const answer = settle(q.dialog.open(args));
    shown.push(await q.invoke("dialog_folder", {}));
    await answer;
  }
  await report("dialogs", shown);
  await q.invoke("done", {});
}

async function run() {
  const mode = await q.invoke("mode", {});
  if (mode === "dialogs") return dialogs();
  if (mode.startsWith("drag-")) return drag(mode);
  if (mode === "frame") return frame();
  if (mode === "states") return states();
  if (mode === "center") return center();
  if (["main-jobs", "placement", "wm-maximize", "fullscreen-size", "fullscreen-size-state-first"].includes(mode)) return; // the backend drives these alone
  await report("echo", await q.invoke("echo", { x: 1, text: "한글" }));
  const large = await settle(q.invoke("large", { count: 20000 }));
  await report("large", large.ok ? { count: large.ok.items.length, first: large.ok.items[0],
                                     last: large.ok.items.at(-1), odd: large.ok.odd } : large);
  await report("unknown", await settle(q.invoke("nope", {})));
  await report("thrown", await settle(q.invoke("throw", {})));
  await report("acl", await settle(q.op("window.set_icon", {})));
  await report("version", await q.app.version());
  await report("url", await settle(q.opener.open_url({ url: "file:///etc/passwd" })));

  const inline = document.createElement("script");
  inline.textContent = "window.inlineRan = true;";
  document.head.appendChild(inline);
  const own = await settle(fetch("/app.js"));
  const other = await settle(fetch("http://127.0.0.1:9/x"));
  await idle();
  await report("csp", { bootRan: !!window.bootRan, inlineRan: !!window.inlineRan,
                        ownFetch: "err" in own, otherFetch: "err" in other,
                        violations: violations.map((v) => v.split(" ")[0]) });

  let next = 0, ordered = true;
  const count = 2000;
  const done = new Promise((resolve) => {
    q.listen("tick", ({ payload }) => {
      if (payload !== next) ordered = false;
      next += 1;
      if (next === count) resolve();
    });
  });
  await q.invoke("start_events", { count });
  await done;
  await report("events", { ordered, received: next });
  await report("visible_before", await q.window.is_visible());
  await q.invoke("reveal", {});
  await report("visible_after", await q.window.is_visible());
  await q.invoke("done", {});
}
run().catch((e) => report("failure", String(e)));
)JS";

// Built at the first call and kept until the program ends, so the span that stored_files() gives
// out stays valid for the whole run.
const shell::testing::TableFixture& page() {
    static const shell::testing::TableFixture table(std::vector<shell::testing::PlainFile>{
        // The inline script's hash, as the page build writes it.
        {"index.html", std::string(kIndex),
         "'sha256-UWABd8Z+IyED5Au8kw/4ckyV+cmVnjD1F0/OUhpFEBc='"},
        {"app.js", std::string(kScript)}});
    return table;
}

// One tag, one space and the compact JSON make a line. The precision form prints a string_view,
// which need not end in a null byte. The flush matters when standard output is a pipe: the lines
// would otherwise sit in the buffer, and an abrupt end would lose them.
void say(std::string_view what, const shell::Json& value) {
    std::printf("%.*s %s\n", static_cast<int>(what.size()), what.data(), value.dump().c_str());
    std::fflush(stdout);
}

// main writes it before run_app starts and the "mode" command only reads it, so it needs no lock.
std::string& run_mode() {
    static std::string mode;
    return mode;
}

// Answers the page's commands. True means the command was known, and each such branch resolves the
// responder once; "throw" leaves by its exception instead, with nothing resolved. The page calls
// "nope" to get the false at the end.
bool invoke(shell::App& app, shell::Invocation&& call) {
    auto& responder = call.responder;
    if (call.command == "mode") {
        responder.resolve(shell::Json(run_mode()));
    } else if (call.command == "echo") {
        // The thread's name goes back with the arguments, so the report shows where the handler
        // ran.
        responder.resolve(shell::Json{{"args", call.body}, {"thread", diag::thread_name()}});
    } else if (call.command == "large") {
        // Written as text, with a byte that is not UTF-8 in it.
        const int count = call.body.value("count", 0);
        // The JSON is put together by hand. The comma goes before each item but the first, so a
        // count of 2 gives items numbered 0 and 1 with one comma between them, and a count of 0
        // gives an empty list.
        std::string text = "{\"odd\":\"\xffx\",\"items\":[";
        for (int i = 0; i < count; ++i)
            text += fmt::format("{}{{\"i\":{},\"t\":\"노래 😀 \xe2\x80\xa8 \\\"q\\\" {}\"}}",
                                i ? "," : "", i, i);
        text += "]}";
        responder.resolve_serialized(std::move(text));
    } else if (call.command == "throw") {
        throw std::runtime_error("handler failed");
    } else if (call.command == "report") {
        say("REPORT", call.body);
        responder.resolve(shell::Json(nullptr));
    } else if (call.command == "start_events") {
        // With the page's count of 2000, this thread emits 0 to 999 and the second one 1000 to
        // 1999. An odd count leaves the extra one to the second thread: 5 splits into 0, 1 and 2,
        // 3, 4. The page compares each payload with the next number it expects, so one swap shows
        // as ordered false.
        const int count = call.body.value("count", 0);
        // Half from this thread, half from another, one after the other: one order overall.
        for (int i = 0; i < count / 2; ++i)
            app.emit("tick", i);
        std::thread([&app, count] {
            for (int i = count / 2; i < count; ++i)
                app.emit("tick", i);
        }).join();
        responder.resolve(shell::Json(nullptr));
    } else if (call.command == "reveal") {
        // As the start-up watchdog does: show from a thread of its own.
        std::thread([&app] { (void)app.main_window()->show(); }).join();
        // The join means show() has returned before the page gets its answer, so the page's next
        // question about visibility comes after it.
        responder.resolve(shell::Json(nullptr));
    } else if (call.command == "dialog_folder") {
        // The open file dialog's folder once it shows one (null while it shows its recent
        // files), then it is cancelled.
        std::optional<shell::Json> folder;
        // Up to 200 looks, 50 ms apart, so about ten seconds. An empty folder means no dialog has
        // been seen yet, null means one was seen without a folder; both keep the loop going, and a
        // path ends it.
        for (int i = 0; i < 200 && (!folder || folder->is_null()); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // GTK may be used on the main thread only. The job writes folder and reads i by
            // reference, so it relies on run_on_main returning after the job has run.
            app.run_on_main([&] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* it = windows; it; it = it->next)
                    if (GTK_IS_FILE_CHOOSER(it->data) &&
                        gtk_widget_get_visible(GTK_WIDGET(it->data))) {
                        // GTK hands over a newly allocated string or null, and g_free takes both.
                        gchar* path =
                            gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(it->data));
                        const bool shown = path != nullptr;
                        folder = shown ? shell::Json(path) : shell::Json(nullptr);
                        g_free(path);
                        // The last look, i == 199, cancels the dialog even without a folder. The
                        // page awaits the dialog's answer before it opens the next one, and would
                        // wait for ever on one left open.
                        if (shown || i == 199)
                            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
                        // The response can destroy the dialog, and the list holds no references to
                        // its widgets, so the walk stops here. One dialog is handled in each look.
                        break;
                    }
                // Frees the list only; the windows in it belong to GTK.
                g_list_free(windows);
            });
        }
        // The text "no dialog" tells that no visible file dialog turned up in any look, which null
        // would not.
        responder.resolve(folder.value_or(shell::Json("no dialog")));
    } else if (call.command == "done") {
        responder.resolve(shell::Json(nullptr));
        app.exit(0);
    } else {
        return false;
    }
    return true;
}

// Window events as they arrive, for a script that waits for each one it causes.
struct EventLog {
    std::mutex mutex; // guards events
    std::condition_variable changed;
    std::vector<shell::WindowEvent> events;

    // Notifies after the lock is released, so the woken script does not run straight into a held
    // mutex.
    void add(const shell::WindowEvent& event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(event);
        }
        changed.notify_all();
    }
    // Waits for a match, then gives every event so far.
    template <class P> std::vector<shell::WindowEvent> take(P match) {
        // The match is looked for among the events already logged too, so one that came before the
        // call is not missed. After 20 seconds without a match the events so far are given all the
        // same, perhaps none, and the log is left empty.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20),
                         [&] { return std::ranges::any_of(events, match); });
        return std::exchange(events, {});
    }
    // True once a match is logged, and the whole log is then emptied, events after the match
    // included. The next wait thus sees only what came since, and an old resize to the same size
    // cannot satisfy it. After 20 seconds it gives false and leaves the events in place.
    template <class P> bool wait(P match) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::ranges::any_of(events, match) && (events.clear(), true);
        });
    }
};

// Allocated and not freed, so the detached script threads and the window callback can still use it
// while the program's static objects are destroyed at exit.
EventLog& event_log() {
    static auto* log = new EventLog;
    return *log;
}

// The names are indexed by the enumerator's value, so they must stand in the order of
// WindowEventKind, one for each kind; a kind beyond the last name would read past the array.
const char* kind_name(shell::WindowEventKind kind) {
    constexpr const char* kNames[] = {"Moved", "Resized", "Focused", "CloseRequested", "Input"};
    return kNames[static_cast<int>(kind)];
}

// A size asked just before full screen, in one turn of the main loop (as a mini player's restore
// under load does): leaving full screen comes back to that size, not to the one before it.
// The shown toplevel: the main window, for asking GTK what the shell does not.
GtkWindow* shown_toplevel() {
    // Takes the first toplevel that is mapped and gives null when there is none. It calls GTK
    // directly, so it belongs in a main-thread job.
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* it = all; it != nullptr && found == nullptr; it = it->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(it->data)))
            found = GTK_WINDOW(it->data);
    g_list_free(all);
    return found;
}

// With `state_first`, the full screen reaches the window manager before the size asked just
// before it, as a busy one can take them: it then keeps the size before to come back to.
void fullscreen_size_script(shell::App& app, bool state_first) {
    // Runs on a thread of its own, since its waits would otherwise hold up the main loop that the
    // window's events come through.
    auto* window = app.main_window();
    auto& log = event_log();
    // Makes a match for one exact size. The inner lambda copies w and h, because it is called
    // after resized has returned.
    auto resized = [](int w, int h) {
        return [=](const shell::WindowEvent& e) {
            return e.kind == shell::WindowEventKind::Resized && e.x == w && e.y == h;
        };
    };
    (void)window->set_size({1000, 700});
    (void)window->show();
    const bool shown = log.wait(resized(1000, 700));
    (void)window->set_size({480, 300});
    // The window is made small first, so that a return to 480 by 300 after full screen can be told
    // from a return to the 1000 by 700 asked last.
    const bool small = log.wait(resized(480, 300));
    // Both requests go in one job, so the main loop does not turn between them and the new size
    // cannot have taken effect when full screen is asked.
    app.run_on_main([&] {
        (void)window->set_size({1000, 700});
        // Asks GTK itself, ahead of the shell's own call. The window was shown above, which
        // shown_toplevel() needs to find it.
        if (state_first)
            gtk_window_fullscreen(shown_toplevel());
        (void)window->set_fullscreen(true);
    });
    // A resize wider than the 1000 just asked counts as full screen, so the screen has to be wider
    // than that. The match also empties the log, so a 1000 by 700 reported on the way up does not
    // count as the way back.
    const bool full = log.wait([](const shell::WindowEvent& e) {
        return e.kind == shell::WindowEventKind::Resized && e.x > 1000;
    });
    (void)window->set_fullscreen(false);
    // If the window comes back at 480 by 300 instead, this wait runs its 20 seconds and gives
    // false, and the size read next shows where it ended.
    const bool back = log.wait(resized(1000, 700));
    const auto size = window->inner_size().value_or(shell::Size{});
    say("FULLSCREEN_SIZE",
        {{"steps", {shown, small, full, back}}, {"size", {size.width, size.height}}});
    app.exit(0);
}

// Drives the window from a thread of its own, as the backend's workers do.
void window_script(shell::App& app) {
    // Each step makes one change and waits for the event it causes, so the steps must stay in this
    // order: the later ones build on the size set before. This script ends by closing the window
    // and does not call exit itself.
    auto* window = app.main_window();
    auto& log = event_log();
    auto resized = [](int w, int h) {
        return [=](const shell::WindowEvent& e) {
            return e.kind == shell::WindowEventKind::Resized && e.x == w && e.y == h;
        };
    };
    (void)window->show();
    say("STEP", {{"focused", log.wait([](const shell::WindowEvent& e) {
                      return e.kind == shell::WindowEventKind::Focused && e.focused;
                  })}});
    (void)window->set_size({900, 600});
    say("STEP", {{"resized", log.wait(resized(900, 600))}});
    (void)window->set_position({40, 50});
    // Any move will do here; the coordinates are printed by the window callback.
    say("STEP", {{"moved", log.wait([](const shell::WindowEvent& e) {
                      return e.kind == shell::WindowEventKind::Moved;
                  })}});
    (void)window->minimize();
    // Minimizing is told by a resize to 0 by 0. A braced list is evaluated from left to right, so
    // the wait is over before the two questions after it are asked.
    say("STEP", {{"minimized", log.wait(resized(0, 0))},
                 {"is_minimized", window->is_minimized().value_or(false)},
                 {"placed_minimized", window->outer_position().has_value()}});
    (void)window->unminimize();
    // The same 900 by 600 as above must be reported anew, since the earlier waits emptied the log.
    say("STEP", {{"restored", log.wait(resized(900, 600))}});
    (void)window->close();
}

// A placement given while hidden, then shown again and again, each time to a new frame of the
// window manager: what the window answers as it is shown, and every move and resize it reports
// until it has been placed and settled.
void placement_script(shell::App& app) {
    // The size and position are given before the first show. Each round then shows, asks, waits,
    // hides and collects, and the three lists are printed together at the end.
    auto* window = app.main_window();
    auto& log = event_log();
    (void)window->set_size({1000, 700});
    (void)window->set_position({140, 90});
    // A missing position becomes null and a known one a pair, so 140 and 90 give [140,90];
    // size_answer does the same for sizes.
    auto answer = [](const auto& value) -> shell::Json {
        if (!value)
            return nullptr;
        return {value->x, value->y};
    };
    auto size_answer = [](const auto& value) -> shell::Json {
        if (!value)
            return nullptr;
        return {value->width, value->height};
    };
    shell::Json shows = shell::Json::array(), moves = shell::Json::array(),
                sizes = shell::Json::array();
    constexpr int kShows = 6;
    for (int i = 0; i < kShows; ++i) {
        // As the page's reveal does: shown, then asked at once, in one main-thread job.
        app.run_on_main([&] {
            (void)window->show();
            // One entry for each show: position first, then size. A window that answers just what
            // was asked gives [[140,90],[1000,700]].
            shows.push_back({answer(window->outer_position()), size_answer(window->inner_size())});
        });
        // Leaves the window manager time to place the new frame and the reports time to arrive
        // before the window is hidden again.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)window->hide();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Takes this round's events out of the log, so none is counted twice. A round without any
        // move costs the full 20 seconds but still gives its resizes.
        const auto events = log.take(
            [](const shell::WindowEvent& e) { return e.kind == shell::WindowEventKind::Moved; });
        for (const auto& e : events) {
            if (e.kind == shell::WindowEventKind::Moved)
                moves.push_back({e.x, e.y});
            // A size with a zero in it, as a minimized window reports, is no real size and is left
            // out.
            if (e.kind == shell::WindowEventKind::Resized && e.x != 0 && e.y != 0)
                sizes.push_back({e.x, e.y});
        }
    }
    say("PLACEMENT", {{"shows", shows}, {"moves", moves}, {"sizes", sizes}});
    app.exit(0);
}

// Moves and resizes as reported, each with whether the window then answered maximized.
struct StatedEvent {
    shell::WindowEvent event;
    bool maximized = false;
};
// The window callback adds to the list while wm_maximize_script clears and reads it from its own
// thread.
std::mutex stated_mutex;
std::vector<StatedEvent> stated_events; // guarded by stated_mutex

// The window manager maximizes the window by itself, as a pager or its own key binding asks
// it to: the moves and resizes it makes on the way are not a normal placement.
void wm_maximize_script(shell::App& app) {
    auto* window = app.main_window();
    auto& log = event_log();
    (void)window->set_size({1000, 700});
    (void)window->set_position({140, 90});
    (void)window->show();
    (void)log.take(
        [](const shell::WindowEvent& e) { return e.kind == shell::WindowEventKind::Moved; });
    // The first move has been seen by now; the pause lets the rest of the first placement arrive,
    // so that the clearing below removes it too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(stated_mutex);
        // From here on, the list holds only what the window manager's own maximizing brings about.
        stated_events.clear();
    }
    app.run_on_main([&] {
        // The cast to a reference throws if the app is not the GTK one. The GDK window asked for
        // next exists because the window has been shown.
        auto* gtk = dynamic_cast<shell::gtk::GtkApp&>(app).window()->gtk();
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
        Display* display = GDK_WINDOW_XDISPLAY(gdk);
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = GDK_WINDOW_XID(gdk);
        message.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
        // Format 32 means that the data are read as the longs in l, one atom or number in each.
        message.xclient.format = 32;
        message.xclient.data.l[0] = 1; // add
        // Both directions go in one message, so the window manager can take them as a single
        // change.
        message.xclient.data.l[1] =
            static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
        message.xclient.data.l[2] =
            static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
        message.xclient.data.l[3] = 2; // from a pager
        // The message names the window but is sent to the root window with these masks, which is
        // where a window manager listens for such requests.
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &message);
        // Xlib buffers its requests; without the flush this one could stay in the program while
        // the loop below waits for its effect.
        XFlush(display);
    });
    // Asks up to 200 times, 20 ms apart, so about four seconds. If the window is still not
    // maximized the script goes on, and the report says so.
    for (int i = 0; i < 200 && !window->is_maximized().value_or(false); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Moves and resizes can still arrive after the state has changed, so they get half a second
    // more before the list is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shell::Json seen = shell::Json::array();
    {
        std::lock_guard lock(stated_mutex);
        for (const auto& s : stated_events)
            seen.push_back({{"kind", kind_name(s.event.kind)},
                            {"x", s.event.x},
                            {"y", s.event.y},
                            {"maximized", s.maximized}});
    }
    say("WM_MAXIMIZE", {{"maximized", window->is_maximized().value_or(false)}, {"events", seen}});
    app.exit(0);
}

// Many threads hand work to the main thread at once and each goes on the moment its call
// returns, as the backend's workers do; a caller must never outlive its job's hand-back.
void main_jobs_script(shell::App& app) {
    // Four threads with 5000 calls each should give ran 20000 and off_main 0. A lost job makes the
    // first number smaller, and one run on the wrong thread raises the second.
    constexpr int kThreads = 4;
    constexpr int kCalls = 5000;
    int ran = 0, off_main = 0; // touched on the main thread only
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&] {
            // The job is a temporary in the caller's frame and the next turn of the loop reuses
            // that place, so a main thread that still touched the job after the call returned
            // would meet another one.
            for (int i = 0; i < kCalls; ++i)
                app.run_on_main([&] {
                    ++ran;
                    if (!app.on_main_thread())
                        ++off_main;
                });
        });
    // The jobs need the main thread, so this join has to happen on another one, or both would wait
    // for each other.
    for (auto& caller : callers)
        caller.join();
    // Read in a job as well, so the counters are touched by one thread and need no lock.
    app.run_on_main([&] { say("JOBS", {{"ran", ran}, {"off_main", off_main}}); });
    app.exit(0);
}

// A text field's menu as WebKit builds it, reduced to what the window shows.
void menu_script(shell::App& app) {
    // NO_ACTION stands for a separator here. Once the other actions are gone, separators would be
    // left at the start, at the end and side by side.
    constexpr WebKitContextMenuAction kOffered[] = {
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,      WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,       WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_CUT,          WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,   WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS};
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (const auto action : kOffered)
        webkit_context_menu_append(menu,
                                   action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                       ? webkit_context_menu_item_new_separator()
                                       : webkit_context_menu_item_new_from_stock_action(action));
    // Changes the menu in place; the loop below reads what is left of it.
    shell::gtk::keep_edit_actions(menu);
    std::vector<std::string> kept;
    // The list belongs to the menu, so it is walked but not freed.
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        const auto action = webkit_context_menu_item_get_stock_action(item);
        // Separators are asked for first and shown as "-". Any action but the four editing ones
        // prints "other", so a leftover shows in the line.
        const auto* name = webkit_context_menu_item_is_separator(item)       ? "-"
                           : action == WEBKIT_CONTEXT_MENU_ACTION_CUT        ? "cut"
                           : action == WEBKIT_CONTEXT_MENU_ACTION_COPY       ? "copy"
                           : action == WEBKIT_CONTEXT_MENU_ACTION_PASTE      ? "paste"
                           : action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL ? "select all"
                                                                             : "other";
        kept.emplace_back(name);
    }
    // The items were handed to the menu when appended, so they go with it. The names have been
    // copied as strings before this.
    g_object_unref(menu);
    say("MENU", kept);
    app.exit(0);
}

} // namespace

namespace shell {
// The shell takes its files from here, so it serves this program's page and script.
std::span<const StoredFile> stored_files() {
    return page().table();
}
} // namespace shell

// The first argument picks the mode, "page" without one. Some modes act in the setup callback,
// some start a script from on_built, and others are played by the page, which asks for the mode
// itself.
int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "page";
    // Set before run_app, since the page asks for it as soon as its script runs.
    run_mode() = mode;
    shell::AppConfig config;
    // getenv gives null for an unset variable, and a string must not be made from null, hence the
    // empty text.
    const char* data = std::getenv("QUEN_TEST_DATA");
    config.webview_data_dir = data ? data : "";
    config.identifier = "net.tarnwick.quen.test";
    // Other modes leave this off, so their programs are not tied to one running instance.
    config.single_instance = mode == "single";
    if (const char* log = std::getenv("QUEN_TEST_LOG"))
        config.log_file = log;
    config.invoke = invoke;
    // The captured mode is a view into argv or a literal, and both last as long as the program.
    config.setup = [mode](shell::App& app) -> shell::Status {
        // If the window cannot answer, value_or(true) prints it as visible, so a failed question
        // is not taken for a hidden window.
        const auto visible = app.main_window()->is_visible();
        say("SETUP", {{"visible", visible.value_or(true)}});
        if (mode == "fail")
            return std::unexpected(std::string("setup refused"));
        if (mode == "panic")
            diag::panic("main window");
        if (mode == "throw")
            throw std::runtime_error("setup threw");
        if (mode == "glib-log") {
            gtk_widget_show(nullptr); // GTK's own critical record
            g_log("WebKit", G_LOG_LEVEL_WARNING, "from %s", "webkit");
            g_log("Gtk", G_LOG_LEVEL_DEBUG, "never logged");
            // The exit is asked for while setup is still running, and setup then returns success.
            app.exit(0);
        }
        return {};
    };
    // Prints "READY null" and, for an exit code of 0, "EXIT 0"; other kinds of run events print
    // nothing.
    config.on_run_event = [](shell::App&, const shell::RunEvent& event) {
        if (event.kind == shell::RunEventKind::Ready)
            say("READY", nullptr);
        if (event.kind == shell::RunEventKind::Exit)
            say("EXIT", event.code);
    };
    config.on_window_event = [](shell::App& app, const shell::WindowEvent& event) {
        say("WINDOW", {{"kind", kind_name(event.kind)}, {"x", event.x}, {"y", event.y}});
        if (event.kind == shell::WindowEventKind::Moved ||
            event.kind == shell::WindowEventKind::Resized) {
            // Asked before the lock is taken, so stated_mutex is not held during a call into the
            // shell.
            const bool maximized = app.main_window()->is_maximized().value_or(false);
            std::lock_guard lock(stated_mutex);
            stated_events.push_back({event, maximized});
        }
        // Added last: when a waiting script wakes, the event's line is already printed and its
        // maximized state recorded.
        event_log().add(event);
    };
    if (mode == "menu")
        config.on_built = [](shell::App& app) {
            // The menu script runs on the main thread itself, as it uses WebKit's objects and
            // waits for nothing. Posting it lets on_built return first.
            app.post_to_main([&app] { menu_script(app); }, std::chrono::milliseconds(1));
        };
    if (mode == "window")
        config.on_built = [](shell::App& app) {
            // The script blocks on events, so it gets its own thread. Nothing joins that thread,
            // so app, passed by reference, has to outlive its use there.
            app.post_to_main([&app] { std::thread(window_script, std::ref(app)).detach(); },
                             std::chrono::milliseconds(1));
        };
    // Two modes share one script; the flag is worked out here, once, and carried by value through
    // both lambdas to the thread.
    if (mode == "fullscreen-size" || mode == "fullscreen-size-state-first")
        config.on_built = [state_first = mode == "fullscreen-size-state-first"](shell::App& app) {
            app.post_to_main(
                [&app, state_first] {
                    std::thread(fullscreen_size_script, std::ref(app), state_first).detach();
                },
                std::chrono::milliseconds(1));
        };
    if (mode == "placement")
        config.on_built = [](shell::App& app) {
            app.post_to_main([&app] { std::thread(placement_script, std::ref(app)).detach(); },
                             std::chrono::milliseconds(1));
        };
    if (mode == "wm-maximize")
        config.on_built = [](shell::App& app) {
            app.post_to_main([&app] { std::thread(wm_maximize_script, std::ref(app)).detach(); },
                             std::chrono::milliseconds(1));
        };
    if (mode == "main-jobs")
        config.on_built = [](shell::App& app) {
            // A separate thread is a must here: the script joins threads whose jobs wait for the
            // main one.
            app.post_to_main([&app] { std::thread(main_jobs_script, std::ref(app)).detach(); },
                             std::chrono::milliseconds(1));
        };
    config.on_second_instance = [](shell::App& app, std::vector<std::string> args,
                                   std::string cwd) {
        // Prints the arguments and working directory handed over by the later start, then ends
        // this first instance.
        say("SECOND", {{"args", args}, {"cwd", cwd}});
        app.exit(0);
    };
    shell::run_app(std::move(config));
}
