// The media controls on a private session bus: a GDBus client against the real worker.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/mpris.hpp"
#include "player/events.hpp"
#include "shell/fake.hpp"
#include "tests/support/dbus_service.hpp"
#include "tests/support/private_bus.hpp"

namespace {

using namespace std::chrono_literals;
using mpris::Json;
using player::MprisPageMeta;
using player::MprisPlaybackRestart;
using player::MprisProperty;

// The track id in Metadata's text.
std::string track_of(const std::string& metadata) {
    const auto at = metadata.find("objectpath '");
    // Metadata without an object path gives an empty string, so a missing track id compares
    // unequal to a real one instead of throwing from substr.
    if (at == std::string::npos)
        return "";
    // The marker is twelve characters long: ten letters, a space and the opening quote. The id
    // runs from there to the closing quote, so "objectpath '/a/1'" gives "/a/1".
    const auto from = at + 12;
    return metadata.substr(from, metadata.find('\'', from) - from);
}

// Registering at namespace scope puts the bus up before any test body runs. The pointer is kept
// just so that the registration has an initializer to run in; gtest owns the environment and
// deletes it.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new testbus::PrivateBus);

// Stands in for the player: each callback becomes one line of text, so a test can compare whole
// call sequences. The callbacks capture this object by pointer, so a Recorder has to outlive the
// worker it was handed to.
struct Recorder {
    std::mutex mutex; // guards calls
    std::vector<std::string> calls;
    mpris::Player player() {
        mpris::Player p;
        // Arguments are joined with single spaces: {"seek", "5.000", "absolute+exact"} is recorded
        // as "command seek 5.000 absolute+exact".
        p.command = [this](std::vector<std::string> args) {
            std::string text = "command";
            for (auto& a : args)
                text += " " + a;
            note(text);
        };
        // The value is written as JSON, which keeps its type visible: a double 1 reads "1.0" and a
        // boolean reads "true".
        p.set_property = [this](std::string name, Json value) {
            note("set " + name + " " + value.dump());
        };
        p.emit_action = [this](std::string action) { note("action " + action); };
        p.set_volume = [this](int percent) { note("volume " + std::to_string(percent)); };
        p.raise = [this] { note("raise"); };
        return p;
    }
    void note(std::string text) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(text));
    }
    std::vector<std::string> take() {
        // Reading and emptying happen under one lock, so a call arriving meanwhile is neither lost
        // nor reported twice. Each check then sees just the calls made since the previous one.
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// Each entry of the a{sv} that is child `index` of a tuple.
void each_entry(GVariant* tuple, gsize index,
                const std::function<void(const char*, GVariant*)>& body) {
    // The child comes with a reference of its own, dropped at the end. The callers pass 1 for
    // PropertiesChanged, whose first child is the interface name, and 0 for a GetAll reply, which
    // holds nothing but the dictionary.
    GVariant* dict = g_variant_get_child_value(tuple, index);
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the dictionary, while the value is a new reference released after
    // each round. A body that keeps either must copy it or take its own reference.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        body(key, value);
        g_variant_unref(value);
    }
    g_variant_unref(dict);
}

// A client of the worker's object with its own connection and context.
struct Client {
    // Signals are dispatched only while a test iterates this context, so on_signal runs on the
    // test's own thread and the two lists below need no lock.
    GMainContext* context = g_main_context_new();
    GDBusConnection* bus = nullptr;
    std::string name;
    std::vector<std::map<std::string, std::string>> changes; // PropertiesChanged, as text
    std::vector<gint64> seeked;

    explicit Client(std::string owner) : name(std::move(owner)) {
        // GDBus delivers a subscription's signals to the context that was the thread's default
        // when it was made. Subscribing outside this push would send them to a context that the
        // client never iterates.
        g_main_context_push_thread_default(context);
        bus = testbus::private_connection();
        // Interface and signal name are left open, so one subscription on the object path brings
        // both PropertiesChanged and Seeked. Both arrive in the order the worker sent them.
        g_dbus_connection_signal_subscribe(
            bus, name.c_str(), nullptr, nullptr, "/org/mpris/MediaPlayer2", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                GVariant* parameters,
                gpointer self) { static_cast<Client*>(self)->on_signal(signal, parameters); },
            this, nullptr);
        // The match rule is in place once a round trip on this connection has come back; a
        // signal the worker sends before that would not reach the client.
        testbus::round_trip(bus);
        g_main_context_pop_thread_default(context);
    }
    ~Client() {
        g_object_unref(bus);
        g_main_context_unref(context);
    }

    // Seeked is told apart by name; whatever else arrives on the object path is read as
    // PropertiesChanged, with its second child as the changed values.
    void on_signal(std::string_view signal, GVariant* parameters) {
        if (signal == "Seeked") {
            gint64 at = 0;
            g_variant_get(parameters, "(x)", &at);
            seeked.push_back(at);
            return;
        }
        std::map<std::string, std::string> out;
        // Names in the signal's third child, the invalidated properties, are not recorded. A
        // property counts as signalled here only when its new value was sent along.
        each_entry(parameters, 1, [&](const char* key, GVariant* value) {
            // Without type annotation a plain value prints bare, so an int64 position reads
            // "2000000". Inside a nested variant GLib still writes the type, which is why the
            // tests look for "<int64 120500000>" in Metadata.
            gchar* text = g_variant_print(value, FALSE);
            out[key] = text;
            g_free(text);
        });
        changes.push_back(std::move(out));
    }

    // Takes over floating arguments and returns a reference the caller must release. An error
    // marks the test as failed and returns null, so callers check before they unpack. The call
    // blocks for at most ten seconds.
    GVariant* call(const char* interface, const char* method, GVariant* args) {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, name.c_str(), "/org/mpris/MediaPlayer2", interface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        g_main_context_pop_thread_default(context);
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }
    // A property as GVariant text ("'Playing'", "true").
    std::string get(const char* property, const char* interface = "org.mpris.MediaPlayer2.Player") {
        GVariant* reply = call("org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, property));
        // A failed read gives an empty string, which no property prints as: even an empty text
        // property would read as two quotes.
        if (!reply)
            return "";
        GVariant* boxed = nullptr;
        // Get wraps its answer in a variant, so the value is unboxed first; otherwise every text
        // would carry angle brackets around it.
        g_variant_get(reply, "(v)", &boxed);
        gchar* text = g_variant_print(boxed, FALSE);
        std::string out(text);
        g_free(text);
        g_variant_unref(boxed);
        g_variant_unref(reply);
        return out;
    }
    void method(const char* name_of, GVariant* args = nullptr) {
        // The reply is waited for, though its content is dropped. Tests read the recorder directly
        // afterwards, which relies on the worker having called the player before it answers.
        if (GVariant* reply = call("org.mpris.MediaPlayer2.Player", name_of, args))
            g_variant_unref(reply);
    }
    // Writes a property; the error text when the worker refuses it.
    std::string set(const char* property, GVariant* value,
                    const char* interface = "org.mpris.MediaPlayer2.Player") {
        // Unlike call(), an error here does not fail the test but comes back as text, since a
        // refusal is often the expected result. An empty string means the write was accepted.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, name.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", interface, property, value), nullptr, G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr, &error);
        g_main_context_pop_thread_default(context);
        if (reply)
            g_variant_unref(reply);
        std::string text = error ? error->message : "";
        if (error)
            g_error_free(error);
        return text;
    }
    // Waits for the next Seeked signal.
    std::optional<gint64> next_seeked(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Counting starts at entry: a Seeked already dispatched by an earlier settle() does not
        // satisfy this wait.
        const std::size_t before = seeked.size();
        // The context is polled without blocking, with a millisecond's sleep when nothing is
        // ready. A blocking iteration could sleep past the deadline if no signal ever came.
        while (seeked.size() == before && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(context, FALSE))
                g_usleep(1000);
        if (seeked.size() == before)
            return std::nullopt;
        return seeked.back();
    }
    // Whatever the worker signalled before it answered a round trip.
    std::vector<std::map<std::string, std::string>> settle() {
        (void)get("CanControl");
        // Messages from one sender arrive in order, so once the reply is back, the signals sent
        // before it are already queued on this context. Draining until nothing is ready collects
        // them without a timed wait, which also lets a test claim that nothing was signalled.
        while (g_main_context_iteration(context, FALSE)) {
        }
        // Handing the list over empties it, so each settle() returns just what is new. The seeked
        // list is left alone and keeps growing through a test.
        return std::exchange(changes, {});
    }
};

// Gives each test a fresh worker and a client that is already subscribed. The recorder is declared
// first and therefore destroyed last, after the worker that calls into it. Tests push engine and
// page messages with send() and read the result through the client.
struct Media : ::testing::Test {
    Recorder recorder;
    std::unique_ptr<mpris::Worker> worker;
    std::unique_ptr<Client> client;
    void SetUp() override {
        auto started = mpris::Worker::start(recorder.player());
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        // The client comes second because it needs the name the worker obtained. Signals the
        // worker may have sent before this point are not seen by the tests.
        client = std::make_unique<Client>(worker->bus_name());
    }
    void TearDown() override {
        // The client goes first, so it is never left subscribed to a worker that has ended.
        client.reset();
        worker.reset();
    }
    // The assertion returns from this helper only; a refused message marks the test as failed, but
    // the test body carries on. Sending does not wait for the effect, so tests follow it with a
    // client round trip.
    void send(player::MprisMessage m) { ASSERT_TRUE(worker->send(std::move(m))); }
    // The least that counts as playing: not idle and not paused. No duration is given, so tests
    // that seek or read a position send one themselves.
    void play() {
        send(MprisProperty{"idle-active", false});
        send(MprisProperty{"pause", false});
    }
};

TEST_F(Media, IdleShowsStoppedAndNothingCanBeDone) {
    // The plain name is free here because each test ends its own worker before the next one
    // starts. With another worker on the bus the name would carry an instance suffix.
    EXPECT_EQ(worker->bus_name(), "org.mpris.MediaPlayer2.quen");
    EXPECT_EQ(client->get("PlaybackStatus"), "'Stopped'");
    for (const char* p : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanSeek"})
        EXPECT_EQ(client->get(p), "false") << p;
    // Being controllable is a fixed trait of the player and stays true, while the abilities
    // checked above follow what is loaded.
    EXPECT_EQ(client->get("CanControl"), "true");
    EXPECT_EQ(client->get("Identity", "org.mpris.MediaPlayer2"), "'Quen Player'");
    EXPECT_EQ(client->get("DesktopEntry", "org.mpris.MediaPlayer2"), "'net.tarnwick.quen'");
    EXPECT_EQ(client->get("CanRaise", "org.mpris.MediaPlayer2"), "true");
    EXPECT_EQ(client->get("CanQuit", "org.mpris.MediaPlayer2"), "false");
}

// What a client is told the object has is what it gets: GetAll answers exactly the properties
// the introspection lists, each of its declared type, and writing back what was read is taken
// exactly where a property is declared writable.
TEST_F(Media, IntrospectionListsWhatTheObjectAnswers) {
    // The description is fetched over the bus rather than from a constant, so the comparison uses
    // what a client would really be told.
    GVariant* reply = client->call("org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    ASSERT_NE(reply, nullptr);
    const gchar* xml = nullptr;
    // The text is borrowed from the reply, so it must be parsed before the reply is released.
    g_variant_get(reply, "(&s)", &xml);
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
    g_variant_unref(reply);
    ASSERT_NE(node, nullptr) << error->message;
    std::set<std::string> interfaces;
    for (GDBusInterfaceInfo** i = node->interfaces; *i != nullptr; ++i) {
        const char* interface = (*i)->name;
        if (!std::string_view(interface).starts_with("org.mpris."))
            continue; // the standard interfaces GDBus adds
        interfaces.insert(interface);
        std::map<std::string, std::string> declared;
        // GDBus leaves the list null for an interface without properties, hence the check before
        // the first element.
        for (GDBusPropertyInfo** p = (*i)->properties; p && *p; ++p)
            declared[(*p)->name] = (*p)->signature;
        GVariant* all = client->call("org.freedesktop.DBus.Properties", "GetAll",
                                     g_variant_new("(s)", interface));
        ASSERT_NE(all, nullptr) << interface;
        std::map<std::string, std::string> answered;
        each_entry(all, 0, [&](const char* name, GVariant* value) {
            answered[name] = g_variant_get_type_string(value);
            // Each value is written back unchanged and the outcome compared with the declared
            // flag. This catches a property that is declared writable but refused, and equally one
            // that takes a write without saying so.
            const bool writable = g_dbus_interface_info_lookup_property(*i, name)->flags &
                                  G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE;
            EXPECT_EQ(client->set(name, value, interface).empty(), writable) << name;
        });
        g_variant_unref(all);
        EXPECT_EQ(answered, declared) << interface;
    }
    g_dbus_node_info_unref(node);
    EXPECT_EQ(interfaces,
              (std::set<std::string>{"org.mpris.MediaPlayer2", "org.mpris.MediaPlayer2.Player"}));
    // Before any engine message the rate is 1 and the volume is full, so writing them back yields
    // exactly these two calls, in the order GetAll listed the properties. A write to a read-only
    // property leaves no trace here.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"set speed 1.0", "volume 100"}))
        << "the writable ones reached the player";
}

TEST_F(Media, PageMetadataWaitsForPlaybackAndRepeatsAreSilent) {
    send(MprisPageMeta{{"Song", "Singer", std::nullopt, "file"}});
    EXPECT_TRUE(client->settle().empty()) << "nothing is shown while idle";

    play();
    send(MprisProperty{"duration", 120.5});
    auto changes = client->settle();
    ASSERT_FALSE(changes.empty());
    std::map<std::string, std::string> last;
    // The worker may spread the news over several signals, so they are folded together with later
    // values replacing earlier ones. The test then does not depend on how the changes were
    // grouped.
    for (auto& c : changes)
        for (auto& [k, v] : c)
            last[k] = v;
    EXPECT_EQ(last["PlaybackStatus"], "'Playing'");
    EXPECT_EQ(last["CanSeek"], "true");
    EXPECT_NE(last["Metadata"].find("'xesam:title': <'Song'>"), std::string::npos)
        << last["Metadata"];
    EXPECT_NE(last["Metadata"].find("'xesam:artist': <['Singer']>"), std::string::npos);
    // Lengths are in whole microseconds: 120.5 seconds becomes 120500000.
    EXPECT_NE(last["Metadata"].find("'mpris:length': <int64 120500000>"), std::string::npos);
    EXPECT_NE(last["Metadata"].find("/net/tarnwick/quen/track/"), std::string::npos);
    EXPECT_NE(client->get("Metadata").find("'Song'"), std::string::npos);

    send(MprisPageMeta{{"Song", "Singer", std::nullopt, "file"}});
    send(MprisPageMeta{{"Song", "Singer", std::nullopt, "podcast"}});
    EXPECT_TRUE(client->settle().empty()) << "an equal record, or a new kind alone, shows nothing";

    // A title made of blanks counts as no title, so the engine's media-title takes its place. The
    // artist is unchanged, which leaves the title as the thing under test.
    send(MprisPageMeta{{"   ", "Singer", std::nullopt, "file"}});
    send(MprisProperty{"media-title", "clip.mp4"});
    changes = client->settle();
    ASSERT_FALSE(changes.empty());
    // The last signal is the one to read: an earlier one may show the state between the two
    // messages, when the page's title was gone and media-title had not yet come.
    EXPECT_NE(changes.back()["Metadata"].find("'xesam:title': <'clip.mp4'>"), std::string::npos);

    // No artist: no artist list at all, not one empty name.
    send(MprisPageMeta{{"Song", "", std::nullopt, "file"}});
    changes = client->settle();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back()["Metadata"].find("xesam:artist"), std::string::npos)
        << changes.back()["Metadata"];
    EXPECT_EQ(client->get("Metadata").find("xesam:artist"), std::string::npos);
}

// A local song shows its own tags, whatever the page calls it (its file's name, or its list's
// "Artist · Album"); a station keeps the page's title.
TEST_F(Media, ALocalFileShowsItsOwnTags) {
    play();
    send(MprisProperty{"duration", 200.0});
    send(MprisProperty{"path", "/music/a b/song.mp3"});
    // The tag names differ in case on purpose: containers spell them differently, and all three
    // must be recognised.
    send(MprisProperty{"metadata", Json{{"TITLE", "Real Title"},
                                        {"Artist", "Real Artist"},
                                        {"album", "Real Album"},
                                        {"genre", "Pop"}}});
    // The page's record arrives after the tags and must still not replace them; the choice depends
    // on the source of a name, not on which came last.
    send(MprisPageMeta{{"song", "Song Artist · Song Album", std::nullopt, "music"}});
    auto changes = client->settle();
    ASSERT_FALSE(changes.empty());
    // The property is read afresh instead of taken from a signal, as the final record is built up
    // over several messages.
    const auto shown = client->get("Metadata");
    EXPECT_NE(shown.find("'xesam:title': <'Real Title'>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("'xesam:artist': <['Real Artist']>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("'xesam:album': <'Real Album'>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("'xesam:url': <'file:///music/a%20b/song.mp3'>"), std::string::npos)
        << shown;

    // A file without tags keeps the page's names; a stream has no local address.
    send(MprisProperty{"metadata", Json::object()});
    // The returned changes are not needed; the call serves as a barrier, so that the messages
    // above have been handled before the read.
    client->settle();
    EXPECT_NE(client->get("Metadata").find("'xesam:title': <'song'>"), std::string::npos);
    send(MprisProperty{"path", "http://127.0.0.1:9/live"});
    // The tag is sent although the page's title should win. With an http path the same kind of tag
    // that overrode the page for a local file must lose.
    send(MprisProperty{"metadata", Json{{"title", "Stream Tag"}}});
    send(MprisPageMeta{{"Station", "", std::nullopt, "radio"}});
    client->settle();
    const auto station = client->get("Metadata");
    EXPECT_NE(station.find("'xesam:title': <'Station'>"), std::string::npos) << station;
    EXPECT_EQ(station.find("xesam:url"), std::string::npos) << station;
}

// A local file shows its own cover, found off the worker's thread, over the page's artwork; a
// file without one keeps the page's.
TEST_F(Media, ALocalFileShowsItsOwnCover) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("quen-mpris-cover-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto cover = dir / "cover.jpg";
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // worker looks for it. It has to exist, because a cover path that leads nowhere yields no
    // artwork address.
    std::ofstream(cover) << "x";
    // The fixture's worker was started without a cover search, and that callback is handed over at
    // start, so both are replaced. The client goes first, as in TearDown.
    client.reset();
    worker.reset();
    auto player = recorder.player();
    // Atomic because the search runs on another thread while the test reads the count.
    std::atomic<int> asked = 0;
    player.cover_of = [&](const std::string& path) -> std::optional<std::string> {
        ++asked;
        if (path == "/music/with cover.mp3")
            return cover.string();
        return std::nullopt;
    };
    auto started = mpris::Worker::start(std::move(player));
    ASSERT_TRUE(started) << started.error();
    worker = std::move(*started);
    client = std::make_unique<Client>(worker->bus_name());

    // The search finishes at its own pace, so one round trip proves nothing here. The record is
    // read again every ten milliseconds or so until the text appears, for at most thirty seconds.
    const auto shows = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            client->settle();
            if (client->get("Metadata").find(text) != std::string::npos)
                return true;
            g_usleep(10000);
        }
        return false;
    };
    play();
    // The page's artwork is in place before the file's path, so the file's own cover has to
    // displace it and not merely fill a gap.
    send(MprisPageMeta{{"song", "", "https://example.test/page.jpg", "music"}});
    send(MprisProperty{"path", "/music/with cover.mp3"});
    EXPECT_TRUE(shows("'mpris:artUrl': <'file://" + cover.string() + "'>"))
        << client->get("Metadata");
    // The new path has no cover, so the address the page gave earlier must return although the
    // page sends nothing again.
    send(MprisProperty{"path", "/music/bare.mp3"});
    EXPECT_TRUE(shows("'mpris:artUrl': <'https://example.test/page.jpg'>"))
        << client->get("Metadata");
    EXPECT_EQ(asked.load(), 2) << "one search per file";
    std::filesystem::remove_all(dir);
}

// A cover found for a file that no longer plays is dropped; a new file forgets the last one's.
TEST(MediaState, ACoverCountsOnlyForTheFileThatPlays) {
    mpris::MprisState state;
    const auto now = mpris::Clock::now();
    mpris::apply(state, MprisProperty{"path", "/music/b.mp3"}, now);
    // The result of apply() tells which parts of the record changed. A cover whose path differs
    // from the current one must report no change, otherwise clients would be signalled for
    // nothing.
    EXPECT_FALSE(
        mpris::apply(state, mpris::MprisCover{"/music/a.mp3", "/art/a.jpg"}, now).metadata);
    EXPECT_EQ(state.cover, std::nullopt);
    EXPECT_TRUE(mpris::apply(state, mpris::MprisCover{"/music/b.mp3", "/art/b.jpg"}, now).metadata);
    // The display record holds the plain path; it becomes a file address only when it goes through
    // art_url.
    EXPECT_EQ(mpris::display(state).artwork, "/art/b.jpg");
    // The path alone clears the cover, before any search for the new file has answered, so the
    // previous file's picture is not shown in between.
    mpris::apply(state, MprisProperty{"path", "/music/c.mp3"}, now);
    EXPECT_EQ(state.cover, std::nullopt);
    mpris::apply(state, MprisProperty{"path", "http://127.0.0.1:9/live"}, now);
    // An empty path in the cover must not be taken as a match for a stream, which has no local
    // path either.
    EXPECT_FALSE(mpris::apply(state, mpris::MprisCover{"", "/art/x.jpg"}, now).metadata)
        << "a stream has no file of its own";
}

TEST_F(Media, ArtworkBecomesAnAddressOrALocalFile) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("quen-mpris-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto cover = dir / "My%20Music.jpg"; // the escape is part of the name
    std::ofstream(cover) << "x";
    struct Case {
        std::string artwork;
        std::optional<std::string> url;
    };
    const std::vector<Case> cases = {
        {"data:image/png;base64,AAAA", std::nullopt},
        {"", std::nullopt},
        {"HTTPS://Example.test/a.jpg", "HTTPS://Example.test/a.jpg"},
        {"http://127.0.0.1/a.jpg", "http://127.0.0.1/a.jpg"},
        {"file://" + cover.string(), "file://" + (dir / "My%2520Music.jpg").string()},
        {cover.string(), "file://" + (dir / "My%2520Music.jpg").string()},
        {"FILE://" + cover.string(), std::nullopt}, // taken as a path that does not exist
        {"file://" + (dir / "gone.jpg").string(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mpris::art_url(c.artwork), c.url) << c.artwork;
    EXPECT_EQ(mpris::art_url(std::nullopt), std::nullopt);

    // The same rule seen from outside: the address reaches the client's Metadata with its capitals
    // intact.
    play();
    send(MprisPageMeta{{"Song", "", "HTTPS://Example.test/a.jpg", std::nullopt}});
    auto changes = client->settle();
    ASSERT_FALSE(changes.empty());
    EXPECT_NE(changes.back()["Metadata"].find("'mpris:artUrl': <'HTTPS://Example.test/a.jpg'>"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST_F(Media, PositionIsNeverSignalledAndAPauseIsAtOnce) {
    play();
    send(MprisProperty{"duration", 100.0});
    client->settle();
    // Three ordinary steps and one large jump: neither kind may produce a signal, as clients are
    // expected to read the position when they need it.
    for (double t : {1.0, 1.2, 1.4, 120.0}) {
        send(MprisProperty{"time-pos", t});
        EXPECT_TRUE(client->settle().empty()) << t;
    }
    // While playing, the position moves between the report and the read, so an exact comparison
    // would fail. A report of 120 seconds in a track of 100 is held at the end, which makes the
    // answer exact.
    EXPECT_EQ(client->get("Position"), "100000000") << "clamped to the duration";
    send(MprisProperty{"pause", true});
    auto changes = client->settle();
    // A single signal is expected, so the pause is neither split up nor accompanied by a position
    // update.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["PlaybackStatus"], "'Paused'");
    EXPECT_FALSE(changes[0].contains("Position"));
}

// A new libmpv title under the page's own title is a new track (a station's next song): clients
// are told its id at once, paused too, and a SetPosition with it reaches the player.
TEST_F(Media, ANewMediaTitleSignalsTheNewTrack) {
    play();
    send(MprisProperty{"duration", 100.0});
    send(MprisPageMeta{{"Station", "", std::nullopt, "radio"}});
    send(MprisProperty{"media-title", "first song"});
    send(MprisProperty{"pause", true});
    client->settle();
    const std::string before = track_of(client->get("Metadata"));

    send(MprisProperty{"media-title", "second song"});
    auto changes = client->settle();
    ASSERT_EQ(changes.size(), 1u);
    // The id is taken from the signal, not read back, because a client that just listens has
    // nothing else to go by.
    const std::string after = track_of(changes[0]["Metadata"]);
    EXPECT_NE(after, before);
    // The shown title is still the page's, so the id is the only thing that tells the two songs
    // apart.
    EXPECT_NE(changes[0]["Metadata"].find("'xesam:title': <'Station'>"), std::string::npos);
    EXPECT_EQ(track_of(client->get("Metadata")), after);
    // 5000000 microseconds reach the engine as "5.000" seconds. A stale id would be ignored, so
    // the recorded call proves that the signalled id is the current one.
    client->method("SetPosition", g_variant_new("(ox)", after.c_str(), gint64{5'000'000}));
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"command seek 5.000 absolute+exact"});
}

// A keyframe seek reports where it aimed before the restart and where it landed after it; an
// exact seek while paused reports nothing after the restart.
TEST_F(Media, SeekedSaysWhereTheSeekLanded) {
    play();
    send(MprisProperty{"duration", 100.0});
    // Paused, the position does not run on by itself, so the values below can be compared exactly.
    send(MprisProperty{"pause", true});
    send(MprisProperty{"time-pos", 1.0});
    client->settle();

    send(MprisProperty{"time-pos", 7.0}); // the seek's aim, while it runs
    send(MprisPlaybackRestart{});
    // The restart alone must not release the signal: at this moment the worker knows just the aim
    // of 7 seconds, not the landing.
    client->settle();
    EXPECT_TRUE(client->seeked.empty()) << "Seeked waits for the landing";
    send(MprisProperty{"time-pos", 6.2});
    // The first position after the restart is the landing, 6.2 seconds, and it is what clients are
    // told.
    EXPECT_EQ(client->next_seeked(), gint64{6'200'000});
    EXPECT_EQ(client->get("Position"), "6200000");

    send(MprisProperty{"time-pos", 30.0});
    send(MprisPlaybackRestart{});
    // Here the restart is followed by no position at all. The worker must then report the last one
    // it knows by itself, within the wait of ten seconds, or clients would never learn of the
    // seek.
    EXPECT_EQ(client->next_seeked(), gint64{30'000'000}) << "no position after the restart";
    send(MprisProperty{"time-pos", 30.5});
    client->settle();
    // The count covers the whole test, since settle() does not clear this list: one signal for
    // each restart, and none for the position that came late.
    EXPECT_EQ(client->seeked.size(), 2u) << "one Seeked a restart";
}

TEST_F(Media, APausedPositionIsTheEnginesAndAPlayingOneMovesOn) {
    play();
    send(MprisProperty{"duration", 100.0});
    send(MprisProperty{"speed", 1.5});
    send(MprisProperty{"time-pos", 2.0});
    send(MprisProperty{"pause", true});
    client->settle();
    // The player ran at 1.5 for a moment between the report and the pause. That time is not added:
    // the paused position is the reported 2 seconds exactly.
    EXPECT_EQ(client->get("Position"), "2000000");
    EXPECT_EQ(client->get("Position"), "2000000") << "a paused position holds";

    // Taken before the resume is sent, and the elapsed time after the position is read, so the
    // measured span is at least as long as the time played.
    const auto sent = std::chrono::steady_clock::now();
    send(MprisProperty{"pause", false});
    client->settle();
    const gint64 position = std::stoll(client->get("Position"));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_GT(position, 2'000'000);
    // An upper bound at speed 1.5: with 10 milliseconds elapsed, the position may be at most
    // 2015001. The extra microsecond allows for rounding.
    EXPECT_LE(position, 2'000'000 + static_cast<gint64>(elapsed * 1.5 * 1e6) + 1);
}

TEST_F(Media, RateAndVolumeFollowTheEngineAndWritesReachIt) {
    // GLib prints doubles with seventeen digits, so 0.1 shows its binary remainder, while a whole
    // number gets ".0" appended.
    EXPECT_EQ(client->get("MinimumRate"), "0.10000000000000001");
    EXPECT_EQ(client->get("MaximumRate"), "4.0");
    play();
    client->settle();
    send(MprisProperty{"speed", 1.5});
    send(MprisProperty{"volume", 40.0});
    // Rate and volume may arrive in one signal or in two, so they are merged by name before the
    // check.
    std::map<std::string, std::string> signalled;
    for (auto& change : client->settle())
        for (auto& [name, value] : change)
            signalled[name] = value; // the latest of each
    EXPECT_EQ(signalled["Rate"], "1.5");
    EXPECT_EQ(signalled["Volume"], "0.40000000000000002");
    EXPECT_EQ(client->get("Rate"), "1.5");
    send(MprisProperty{"volume", 40.0});
    EXPECT_TRUE(client->settle().empty()) << "an unchanged volume is not signalled";

    struct Case {
        const char* property;
        double value;
        std::vector<std::string> calls;
    };
    // Values outside the range are brought to its nearest end: rate 9 becomes 4.0, rate -2 becomes
    // 0.1, volume 2 becomes 150 percent. Rate 0 is a pause and not a speed. Volume 0.4 equals the
    // volume already known, yet the write is still passed on.
    const std::vector<Case> cases = {
        {"Rate", 1.25, {"set speed 1.25"}}, {"Rate", 9, {"set speed 4.0"}},
        {"Rate", 0, {"set pause true"}},    {"Rate", -2, {"set speed 0.1"}},
        {"Volume", 0.4, {"volume 40"}},     {"Volume", 2, {"volume 150"}},
        {"Volume", -1, {"volume 0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client->set(c.property, g_variant_new_double(c.value)), "") << c.property;
        EXPECT_EQ(recorder.take(), c.calls) << c.property << " " << c.value;
    }
    // Not-a-number has no nearest end to be moved to, so it is refused with an error, and the last
    // check makes sure nothing reached the player.
    EXPECT_NE(client->set("Volume", g_variant_new_double(std::nan(""))), "");
    EXPECT_NE(client->set("Rate", g_variant_new_double(std::nan(""))), "");
    EXPECT_TRUE(recorder.take().empty());
}

TEST_F(Media, MethodsReachThePlayerAndThePage) {
    play();
    send(MprisProperty{"duration", 100.0});
    send(MprisProperty{"media-title", "a.mp4"});
    client->settle();
    const std::string metadata = client->get("Metadata");
    const std::string track = track_of(metadata);
    ASSERT_TRUE(track.starts_with("/net/tarnwick/quen/track/")) << metadata;

    struct Case {
        const char* method;
        GVariant* args;
        std::vector<std::string> calls;
    };
    // Transport within the track goes straight to the engine, while stop, next and previous become
    // actions for the page. Microseconds turn into seconds with three decimals. SetPosition is
    // dropped without an error for another track's id, for a negative position and for one past
    // the end: 100000001 is a single microsecond beyond the 100 seconds.
    const std::vector<Case> cases = {
        {"Play", nullptr, {"set pause false"}},
        {"Pause", nullptr, {"set pause true"}},
        {"PlayPause", nullptr, {"command cycle pause"}},
        {"Stop", nullptr, {"action stop"}},
        {"Next", nullptr, {"action next"}},
        {"Previous", nullptr, {"action previous"}},
        {"Seek", g_variant_new("(x)", gint64{-5'000'000}), {"command seek -5.000 relative+exact"}},
        {"Seek", g_variant_new("(x)", gint64{1'500'000}), {"command seek 1.500 relative+exact"}},
        {"SetPosition",
         g_variant_new("(ox)", track.c_str(), gint64{83'200'000}),
         {"command seek 83.200 absolute+exact"}},
        {"SetPosition",
         g_variant_new("(ox)", "/net/tarnwick/quen/track/999", gint64{1'000'000}),
         {}},
        {"SetPosition", g_variant_new("(ox)", track.c_str(), gint64{-5'000'000}), {}},
        {"SetPosition", g_variant_new("(ox)", track.c_str(), gint64{100'000'001}), {}},
    };
    // The arguments were built as floating references and are used up by the call, so each entry
    // can be run once only.
    for (const auto& c : cases) {
        client->method(c.method, c.args);
        EXPECT_EQ(recorder.take(), c.calls) << c.method;
    }
    // Raise belongs to the root interface, so it goes through call() and not the helper for player
    // methods.
    GVariant* raised = client->call("org.mpris.MediaPlayer2", "Raise", nullptr);
    g_variant_unref(raised);
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"raise"});
}

// The page says whether a next and a previous item exist: a lone file has neither.
TEST_F(Media, CanGoNextAndPreviousAreWhatThePageSays) {
    play();
    send(MprisProperty{"duration", 100.0});
    // The record is read from JSON as the page would send it, which covers the spelling of the two
    // keys as well as their effect.
    auto lone = mpris::read_ui_meta(
        Json{{"title", "a.mp4"}, {"artist", ""}, {"canNext", false}, {"canPrevious", false}});
    ASSERT_TRUE(lone) << lone.error();
    send(MprisPageMeta{*lone});
    client->settle();
    EXPECT_EQ(client->get("CanGoNext"), "false");
    EXPECT_EQ(client->get("CanGoPrevious"), "false");

    auto first = mpris::read_ui_meta(
        Json{{"title", "a.mp4"}, {"artist", ""}, {"canNext", true}, {"canPrevious", false}});
    ASSERT_TRUE(first) << first.error();
    send(MprisPageMeta{*first});
    std::map<std::string, std::string> last;
    for (auto& c : client->settle())
        for (auto& [k, v] : c)
            last[k] = v;
    EXPECT_EQ(last["CanGoNext"], "true");
    // Presence is tested with count, because indexing the map would insert the very key whose
    // absence is being checked.
    EXPECT_EQ(last.count("CanGoPrevious"), 0u) << "unchanged, not signalled";
    EXPECT_EQ(client->get("CanGoPrevious"), "false");

    // A page that does not say leaves both to the player's state.
    send(MprisPageMeta{{"b.mp4", "", std::nullopt, std::nullopt}});
    client->settle();
    EXPECT_EQ(client->get("CanGoNext"), "true");
    EXPECT_EQ(client->get("CanGoPrevious"), "true");
}

TEST_F(Media, ASecondInstanceTakesItsOwnName) {
    // Declared before the worker so that it is destroyed after it.
    Recorder other;
    auto second = mpris::Worker::start(other.player());
    ASSERT_TRUE(second) << second.error();
    // The fixture's worker already holds the plain name, so this one falls back to a name with the
    // process id.
    EXPECT_EQ((*second)->bus_name(),
              "org.mpris.MediaPlayer2.quen.instance" + std::to_string(::getpid()));
}

// A worker stopped right after its start (a quick exit) must end, not wait on a lost quit.
TEST_F(Media, AWorkerStoppedAtOnceEnds) {
    // Whether a quit can be lost depends on how far the new thread has come, so the start is
    // repeated many times. A lost quit shows as a test that never finishes.
    for (int i = 0; i < 50; ++i) {
        Recorder other;
        auto started = mpris::Worker::start(other.player());
        ASSERT_TRUE(started) << started.error();
        (*started)->stop();
    }
}

TEST(MediaSession, ReadsTheRecordByItsRules) {
    struct Case {
        Json meta;
        std::optional<player::UiMeta> read;
        std::string error;
    };
    // Missing and unknown keys are accepted. A null counts as absent for the optional kind but is
    // an error for the title. An array is read by position as title, artist, artwork and kind; it
    // may be shorter, but five elements are too many.
    const std::vector<Case> cases = {
        {Json::object(), player::UiMeta{}, ""},
        {{{"title", "T"}, {"artist", "A"}, {"artwork", "x"}, {"kind", "radio"}, {"other", 1}},
         player::UiMeta{"T", "A", "x", "radio"},
         ""},
        {{{"title", nullptr}}, std::nullopt, "invalid type: null"},
        {{{"kind", nullptr}}, player::UiMeta{}, ""},
        {Json::array({"T", "A"}), player::UiMeta{"T", "A", std::nullopt, std::nullopt}, ""},
        {Json::array(), player::UiMeta{}, ""},
        {Json::array({"T", "A", "x", "k", "y"}), std::nullopt, "invalid length 5"},
        {"text", std::nullopt, "struct UiMeta"},
        {{{"title", 5}}, std::nullopt, "invalid type"},
    };
    for (const auto& c : cases) {
        auto read = mpris::read_ui_meta(c.meta);
        if (c.read) {
            ASSERT_TRUE(read) << c.meta.dump() << ": " << read.error();
            EXPECT_EQ(*read, *c.read) << c.meta.dump();
        } else {
            ASSERT_FALSE(read) << c.meta.dump();
            // Only a fragment of the message is compared, so the wording around it may change.
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        }
    }
}

TEST(MediaSession, CommandStoresTheKindAndRefusesANullTitle) {
    shell::FakeApp app;
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(mpris::kCommands);
    // The responder writes into a local that is returned right after invoke(), so the helper
    // relies on the command answering before invoke() comes back.
    auto call = [&](std::string_view body) {
        std::string out;
        shell::Invocation c;
        c.command = "media_session_set";
        c.body = mpris::Json::parse(body);
        c.responder = shell::Responder([&](bool, std::string json) { out = json; });
        dispatcher.invoke(std::move(c));
        return out;
    };
    // A command that succeeds without a result answers with JSON null, so this is the sign of
    // success.
    EXPECT_EQ(call(R"({"meta":{"title":"a","kind":"radio"}})"), "null");
    {
        // The inner block lets go of the record before the next command runs.
        auto record = player::lock_now_playing();
        EXPECT_EQ(record->kind, std::optional<std::string>("radio"));
    }
    EXPECT_NE(call(R"({"meta":{"title":null}})").find("invalid args `meta`"), std::string::npos);
}

// The position at a moment, after the engine's changes at given moments (in seconds).
TEST(MediaPosition, MovesOnAtTheSpeedOnlyWhilePlaying) {
    using Step = std::pair<double, MprisProperty>;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        double at;
        double position;
    };
    // The common start: 2 seconds reported at moment 0, at normal speed, in a track of 100
    // seconds.
    const auto playing = std::vector<Step>{{0, {"idle-active", false}},
                                           {0, {"duration", 100.0}},
                                           {0, {"pause", false}},
                                           {0, {"time-pos", 2.0}}};
    // Extra steps are appended, so one at moment 0 is applied after the common start and replaces
    // its value.
    auto with = [&](std::vector<Step> more) {
        auto all = playing;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // A change of speed splits the time: 2 + 1 second at 1 + 1 second at 2 gives 5. A pause goes
    // back to the reported position, so pausing at 1 and resuming at 5 gives 2 + 1 = 3 at moment
    // 6; the second played before the pause is not counted. Without a duration the position is 0.
    const std::vector<Case> cases = {
        {"playing", playing, 1, 3},
        {"at 1.5", with({{0, {"speed", 1.5}}}), 2, 5},
        {"speed changed on the way", with({{1, {"speed", 2.0}}}), 2, 5},
        {"paused keeps the reported position", with({{0.5, {"pause", true}}}), 9, 2},
        {"played again from the pause", with({{1, {"pause", true}}, {5, {"pause", false}}}), 6, 3},
        {"buffering stands still", with({{0.5, {"paused-for-cache", true}}}), 9, 2},
        {"never past the end", playing, 500, 100},
        {"idle", with({{0, {"idle-active", true}}}), 9, 2},
        {"no duration", with({{0, {"duration", 0.0}}}), 1, 0},
    };
    // Moments are made up from a fixed point instead of read from the clock, so the test needs no
    // sleeping and its results are exact.
    const auto t0 = mpris::Clock::time_point{} + std::chrono::hours(1);
    auto at = [&](double s) {
        return t0 +
               std::chrono::duration_cast<mpris::Clock::duration>(std::chrono::duration<double>(s));
    };
    for (const auto& c : cases) {
        mpris::MprisState state;
        for (const auto& [when, change] : c.steps)
            mpris::apply(state, change, at(when));
        // The tolerance is one microsecond, the unit in which positions are sent to clients.
        EXPECT_NEAR(mpris::position_at(state, at(c.at)), c.position, 1e-6) << c.what;
    }
}

TEST(MediaLevels, RequestsStayWithinThePageLimits) {
    // Speeds are rounded to two decimals and kept between 0.1 and 4. Zero is a valid request that
    // names no speed, which differs from the error for an infinite rate.
    const std::vector<std::pair<double, std::optional<double>>> rates = {
        {1.5, 1.5}, {1.234, 1.23}, {0.01, 0.1}, {12, 4}, {0, std::nullopt}};
    for (const auto& [rate, speed] : rates)
        EXPECT_EQ(mpris::speed_for_rate(rate).value(), speed) << rate;
    EXPECT_FALSE(mpris::speed_for_rate(std::numeric_limits<double>::infinity()));
    // A volume of 1 is 100 percent: 0.404 rounds to 40, and requests above 1.5 or below 0 stop at
    // 150 and 0.
    const std::vector<std::pair<double, int>> volumes = {{0, 0},     {0.404, 40}, {1, 100},
                                                         {1.5, 150}, {3, 150},    {-0.5, 0}};
    for (const auto& [volume, percent] : volumes)
        EXPECT_EQ(mpris::volume_for(volume).value(), percent) << volume;
    EXPECT_FALSE(mpris::volume_for(std::nan("")));
}

TEST(MediaSession, TimeConversionsSaturate) {
    // Converting a double that does not fit into an integer is undefined in C++, so the extremes
    // are held at the type's limits and not-a-number becomes 0.
    EXPECT_EQ(mpris::to_micros(std::nan("")), 0);
    EXPECT_EQ(mpris::to_micros(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(mpris::to_micros(-1e300), std::numeric_limits<std::int64_t>::min());
    // 83.2 has no exact binary form, yet the result must be the whole number, since a truncated
    // value could be one microsecond short.
    EXPECT_EQ(mpris::to_micros(83.2), 83'200'000);
    // The way back keeps three decimals even for whole seconds, and the sign is kept for seeking
    // backwards.
    EXPECT_EQ(mpris::seconds_text(83'200'000), "83.200");
    EXPECT_EQ(mpris::seconds_text(-5'000'000), "-5.000");
}

} // namespace
