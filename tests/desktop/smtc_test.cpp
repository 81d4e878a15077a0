// The media controls on a private session bus: a GDBus client against the real worker.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/dispatcher.hpp"
#include "desktop/smtc.hpp"
#include "player/events.hpp"
#include "shell/fake.hpp"

namespace {

using namespace std::chrono_literals;
using player::SmtcPageMeta;
using player::SmtcPlaybackRestart;
using player::SmtcProperty;
using smtc::Json;

// One private bus for the whole program.
class Bus : public ::testing::Environment {
  public:
    // Bringing the bus up also sets the session bus address in this process's environment, so the
    // worker and each client that ask for the session bus reach the private one.
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    // Stopping the bus waits for GIO's shared session connection to be released, so a reference to
    // it that leaked from a test would show up here.
    void TearDown() override {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

  private:
    GTestDBus* bus_ = nullptr;
};
// Registered during static initialization because an environment must be known before the tests
// run. GoogleTest takes ownership of the object, so nothing here may delete it.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new Bus);

// Turns each callback the worker makes into one line of text, so a test can compare plain strings
// in order. It must outlive the worker it was given to, because the callbacks hold a bare pointer
// to it.
struct Recorder {
    std::mutex mutex; // guards calls
    std::vector<std::string> calls;
    smtc::Player player() {
        smtc::Player p;
        p.command = [this](std::vector<std::string> args) {
            std::string text = "command";
            // The arguments are joined with single spaces, so {"seek", "-5.000", "relative"} is
            // recorded as "command seek -5.000 relative".
            for (auto& a : args)
                text += " " + a;
            note(text);
        };
        // The value is written as JSON, so a boolean appears as "set pause false", while a string
        // would keep its quotes.
        p.set_property = [this](std::string name, Json value) {
            note("set " + name + " " + value.dump());
        };
        p.emit_action = [this](std::string action) { note("action " + action); };
        p.raise = [this] { note("raise"); };
        return p;
    }
    // The lock lets a callback come from a thread other than the test's.
    void note(std::string text) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(text));
    }
    // Hands over the calls and leaves the list empty, so each check sees only what came since the
    // one before.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// A client of the worker's object with its own connection and context.
struct Client {
    // Signals are delivered only when the test iterates this context, so the two lists below are
    // touched by one thread and need no lock.
    GMainContext* context = g_main_context_new();
    GDBusConnection* bus = nullptr;
    std::string name;
    std::vector<std::map<std::string, std::string>> changes; // PropertiesChanged, as text
    std::vector<gint64> seeked;

    // The context is pushed before subscribing because GDBus binds a subscription to the context
    // that is the thread default at that moment. The subscription keeps a bare pointer to this
    // object, so a Client must not move; the fixture holds it by unique_ptr.
    explicit Client(std::string owner) : name(std::move(owner)) {
        g_main_context_push_thread_default(context);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A separate connection, not GIO's shared one, so the client is a different peer on the
        // bus from the worker. The message bus flag makes GDBus say hello to the daemon, without
        // which no name could be addressed.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        // Interface and member are left open, so one subscription brings in both PropertiesChanged
        // and Seeked from the object's path.
        g_dbus_connection_signal_subscribe(
            bus, name.c_str(), nullptr, nullptr, "/org/mpris/MediaPlayer2", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                GVariant* parameters,
                gpointer self) { static_cast<Client*>(self)->on_signal(signal, parameters); },
            this, nullptr);
        // The match rule is in place once a round trip on this connection has come back; a
        // signal the worker sends before that would not reach the client.
        if (GVariant* id = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr))
            g_variant_unref(id);
        g_main_context_pop_thread_default(context);
    }
    ~Client() {
        g_object_unref(bus);
        g_main_context_unref(context);
    }

    // Every signal other than Seeked is read as PropertiesChanged, whose second argument holds the
    // changed properties. A new signal on this path would need its own branch before that.
    void on_signal(std::string_view signal, GVariant* parameters) {
        if (signal == "Seeked") {
            gint64 at = 0;
            g_variant_get(parameters, "(x)", &at);
            seeked.push_back(at);
            return;
        }
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        std::map<std::string, std::string> out;
        GVariantIter it;
        g_variant_iter_init(&it, changed);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from the dictionary and must not be freed, but each value comes with
        // its own reference, which the loop drops after printing it.
        while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
            // FALSE leaves out the type at the top level only: a position prints as 100000000, but
            // a number inside a nested variant keeps its type, as in <int64 120500000>.
            gchar* text = g_variant_print(value, FALSE);
            out[key] = text;
            g_free(text);
            g_variant_unref(value);
        }
        g_variant_unref(changed);
        changes.push_back(std::move(out));
    }

    // Blocks until the reply or for ten seconds at most. A D-Bus error is recorded as a test
    // failure and null is returned, so callers check for it; otherwise the caller owns the reply.
    // Floating args are consumed by the call.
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
        // The reply is a tuple around a variant. Unpacking gives a new reference to the inner
        // value, so both it and the reply are released. A failed call reads as an empty string,
        // which matches no expected value.
        GVariant* reply = call("org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", interface, property));
        if (!reply)
            return "";
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        gchar* text = g_variant_print(boxed, FALSE);
        std::string out(text);
        g_free(text);
        g_variant_unref(boxed);
        g_variant_unref(reply);
        return out;
    }
    // Returns once the worker has replied, so a test can look at the recorder straight afterwards.
    void method(const char* name_of, GVariant* args = nullptr) {
        if (GVariant* reply = call("org.mpris.MediaPlayer2.Player", name_of, args))
            g_variant_unref(reply);
    }
    // Whatever the worker signalled before it answered a round trip.
    std::vector<std::map<std::string, std::string>> settle() {
        (void)get("CanControl");
        // Messages from one sender arrive in order, so signals sent before the reply are already
        // queued on the context. The loop delivers them without waiting for more, which is what
        // lets an empty result mean that nothing was signalled.
        while (g_main_context_iteration(context, FALSE)) {
        }
        return std::exchange(changes, {});
    }
};

// The recorder is declared before the worker so that it is destroyed after it, since the worker's
// callbacks point into it.
struct Media : ::testing::Test {
    Recorder recorder;
    std::unique_ptr<smtc::Worker> worker;
    std::unique_ptr<Client> client;
    // The client subscribes by the worker's bus name, so the worker has to be running first. A
    // failed start ends the setup before the client is made, and GoogleTest then skips the test
    // body.
    void SetUp() override {
        auto started = smtc::Worker::start(recorder.player());
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        client = std::make_unique<Client>(worker->bus_name());
    }
    void TearDown() override {
        client.reset();
        worker.reset();
    }
    // A failed assertion returns from this helper only; the test that called it carries on, marked
    // as failed.
    void send(player::SmtcMessage m) { ASSERT_TRUE(worker->send(std::move(m))); }
    // Both are needed: the player must have left idle and must not be paused before the status
    // reads 'Playing'.
    void play() {
        send(SmtcProperty{"idle-active", false});
        send(SmtcProperty{"pause", false});
    }
};

TEST_F(Media, IdleShowsStoppedAndNothingCanBeDone) {
    EXPECT_EQ(worker->bus_name(), "org.mpris.MediaPlayer2.quen");
    EXPECT_EQ(client->get("PlaybackStatus"), "'Stopped'");
    // These abilities are off while idle, yet CanControl stays true: it tells whether the object
    // can be controlled at all, not what is possible right now.
    for (const char* p : {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanSeek"})
        EXPECT_EQ(client->get(p), "false") << p;
    EXPECT_EQ(client->get("CanControl"), "true");
    EXPECT_EQ(client->get("Identity", "org.mpris.MediaPlayer2"), "'Quen Player'");
    EXPECT_EQ(client->get("DesktopEntry", "org.mpris.MediaPlayer2"), "'net.tarnwick.quen'");
    EXPECT_EQ(client->get("CanRaise", "org.mpris.MediaPlayer2"), "true");
    EXPECT_EQ(client->get("CanQuit", "org.mpris.MediaPlayer2"), "false");
}

TEST_F(Media, PageMetadataWaitsForPlaybackAndRepeatsAreSilent) {
    // The fields are title, artist, artwork and kind, in that order.
    send(SmtcPageMeta{{"Song", "Singer", std::nullopt, "file"}});
    EXPECT_TRUE(client->settle().empty()) << "nothing is shown while idle";

    play();
    send(SmtcProperty{"duration", 120.5});
    auto changes = client->settle();
    ASSERT_FALSE(changes.empty());
    // The changes may be spread over several signals, so they are merged in order of arrival and
    // the latest value of each property wins.
    std::map<std::string, std::string> last;
    for (auto& c : changes)
        for (auto& [k, v] : c)
            last[k] = v;
    EXPECT_EQ(last["PlaybackStatus"], "'Playing'");
    EXPECT_EQ(last["CanSeek"], "true");
    EXPECT_NE(last["Metadata"].find("'xesam:title': <'Song'>"), std::string::npos)
        << last["Metadata"];
    EXPECT_NE(last["Metadata"].find("'xesam:artist': <['Singer']>"), std::string::npos);
    // The duration goes out in microseconds: 120.5 seconds becomes 120500000.
    EXPECT_NE(last["Metadata"].find("'mpris:length': <int64 120500000>"), std::string::npos);
    EXPECT_NE(last["Metadata"].find("/net/tarnwick/quen/track/"), std::string::npos);
    EXPECT_NE(client->get("Metadata").find("'Song'"), std::string::npos);

    // The second record differs from the one shown only in its kind, which is not among the
    // published properties, so neither message may cause a signal.
    send(SmtcPageMeta{{"Song", "Singer", std::nullopt, "file"}});
    send(SmtcPageMeta{{"Song", "Singer", std::nullopt, "podcast"}});
    EXPECT_TRUE(client->settle().empty()) << "an equal record, or a new kind alone, shows nothing";

    // A title of nothing but spaces counts as missing, so the player's own media title takes its
    // place. The two messages may cause one signal each, hence the check of the last one.
    send(SmtcPageMeta{{"   ", "Singer", std::nullopt, "file"}});
    send(SmtcProperty{"media-title", "clip.mp4"});
    changes = client->settle();
    ASSERT_FALSE(changes.empty());
    EXPECT_NE(changes.back()["Metadata"].find("'xesam:title': <'clip.mp4'>"), std::string::npos);
}

TEST_F(Media, ArtworkBecomesAnAddressOrALocalFile) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("quen-smtc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto cover = dir / "My%20Music.jpg"; // the escape is part of the name
    // The file has to exist, since a local path with no file behind it gives no address.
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
        EXPECT_EQ(smtc::art_url(c.artwork), c.url) << c.artwork;
    EXPECT_EQ(smtc::art_url(std::nullopt), std::nullopt);

    // Playback comes first because metadata is not shown while idle.
    play();
    send(SmtcPageMeta{{"Song", "", "HTTPS://Example.test/a.jpg", std::nullopt}});
    auto changes = client->settle();
    ASSERT_FALSE(changes.empty());
    EXPECT_NE(changes.back()["Metadata"].find("'mpris:artUrl': <'HTTPS://Example.test/a.jpg'>"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST_F(Media, PositionIsNeverSignalledAndAPauseIsAtOnce) {
    play();
    send(SmtcProperty{"duration", 100.0});
    client->settle();
    // Small steps and a large jump are both tried. The last value lies beyond the 100 second
    // duration on purpose, for the clamping check below.
    for (double t : {1.0, 1.2, 1.4, 120.0}) {
        send(SmtcProperty{"time-pos", t});
        EXPECT_TRUE(client->settle().empty()) << t;
    }
    // The player reported 120 seconds, but the answer stops at 100 seconds, or 100000000
    // microseconds.
    EXPECT_EQ(client->get("Position"), "100000000") << "clamped to the duration";
    send(SmtcProperty{"pause", true});
    auto changes = client->settle();
    // Exactly one signal: the pause must not be split up or held back until a later update.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["PlaybackStatus"], "'Paused'");
    EXPECT_FALSE(changes[0].contains("Position"));

    // A restart of playback is what announces a jump. Seeked carries the same clamped position
    // that Get returns, and settle is called here only to have the signal delivered.
    send(SmtcPlaybackRestart{});
    client->settle();
    EXPECT_EQ(client->seeked, std::vector<gint64>{100000000});
}

TEST_F(Media, MethodsReachThePlayerAndThePage) {
    play();
    send(SmtcProperty{"duration", 100.0});
    send(SmtcProperty{"media-title", "a.mp4"});
    client->settle();
    const std::string metadata = client->get("Metadata");
    // The track id is cut out of the printed metadata: 12 is the length of "objectpath '", and the
    // id runs to the next quote. The assertion below catches a search that found nothing.
    const auto at = metadata.find("objectpath '") + 12;
    const std::string track = metadata.substr(at, metadata.find('\'', at) - at);
    ASSERT_TRUE(track.starts_with("/net/tarnwick/quen/track/")) << metadata;

    struct Case {
        const char* method;
        GVariant* args;
        std::vector<std::string> calls;
    };
    // Offsets arrive in microseconds and leave as seconds with three decimals, so -5'000'000
    // becomes "-5.000". SetPosition is ignored for another track's id, for a negative position and
    // for one past the end: 100'000'001 is one microsecond beyond the 100 second duration. The
    // argument variants are floating and each is consumed by its single call, so a case cannot be
    // run twice.
    const std::vector<Case> cases = {
        {"Play", nullptr, {"set pause false"}},
        {"Pause", nullptr, {"set pause true"}},
        {"PlayPause", nullptr, {"command cycle pause"}},
        {"Stop", nullptr, {"action stop"}},
        {"Next", nullptr, {"action next"}},
        {"Previous", nullptr, {"action previous"}},
        {"Seek", g_variant_new("(x)", gint64{-5'000'000}), {"command seek -5.000 relative"}},
        {"Seek", g_variant_new("(x)", gint64{1'500'000}), {"command seek 1.500 relative"}},
        {"SetPosition",
         g_variant_new("(ox)", track.c_str(), gint64{83'200'000}),
         {"command seek 83.200 absolute+exact"}},
        {"SetPosition",
         g_variant_new("(ox)", "/net/tarnwick/quen/track/999", gint64{1'000'000}),
         {}},
        {"SetPosition", g_variant_new("(ox)", track.c_str(), gint64{-5'000'000}), {}},
        {"SetPosition", g_variant_new("(ox)", track.c_str(), gint64{100'000'001}), {}},
    };
    // The recorder is emptied after each method, so an empty list of expected calls means the
    // method was answered but reached nobody.
    for (const auto& c : cases) {
        client->method(c.method, c.args);
        EXPECT_EQ(recorder.take(), c.calls) << c.method;
    }
    // Raise belongs to the root interface, not the Player one, so it cannot go through method().
    GVariant* raised = client->call("org.mpris.MediaPlayer2", "Raise", nullptr);
    g_variant_unref(raised);
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"raise"});
}

// The fixture's worker already holds the plain name, so the second one adds its process id. Both
// live in this process, which is why getpid() gives the expected suffix.
TEST_F(Media, ASecondInstanceTakesItsOwnName) {
    Recorder other;
    auto second = smtc::Worker::start(other.player());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->bus_name(),
              "org.mpris.MediaPlayer2.quen.instance" + std::to_string(::getpid()));
}

// A worker stopped right after its start (a quick exit) must end, not wait on a lost quit.
TEST_F(Media, AWorkerStoppedAtOnceEnds) {
    // Whether a stop overtakes the start depends on timing, so it is tried many times. A failure
    // here shows as a test that hangs, not as a failed check.
    for (int i = 0; i < 50; ++i) {
        Recorder other;
        auto started = smtc::Worker::start(other.player());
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
    // An object may leave out fields and carry unknown ones. A null is accepted for the kind but
    // refused for the title. An array is read by position and may be shorter than the four fields,
    // even empty, but five elements are too many.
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
        auto read = smtc::read_ui_meta(c.meta);
        // A case without an expected record must be refused, and then only a part of the error
        // text is compared.
        if (c.read) {
            ASSERT_TRUE(read) << c.meta.dump() << ": " << read.error();
            EXPECT_EQ(*read, *c.read) << c.meta.dump();
        } else {
            ASSERT_FALSE(read) << c.meta.dump();
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        }
    }
}

TEST(MediaSession, CommandStoresTheKindAndRefusesANullTitle) {
    shell::FakeApp app;
    lib::Dispatcher dispatcher(app);
    smtc::register_commands(dispatcher);
    // Returns the text of the answer. It is read right after invoke, so this suits only commands
    // that answer before invoke returns.
    auto call = [&](std::string_view body) {
        std::string out;
        shell::Invocation c;
        c.command = "media_session_set";
        c.body = smtc::Json::parse(body);
        c.responder = shell::Responder([&](bool, std::string json) { out = json; });
        dispatcher.invoke(std::move(c));
        return out;
    };
    // The reply "null" means success with no value to return.
    EXPECT_EQ(call(R"({"meta":{"title":"a","kind":"radio"}})"), "null");
    {
        // The enclosing block lets go of the shared record before the next command runs, since
        // that command works on the same record.
        auto record = player::lock_now_playing();
        EXPECT_EQ(record->kind, std::optional<std::string>("radio"));
    }
    EXPECT_NE(call(R"({"meta":{"title":null}})").find("invalid args `meta`"), std::string::npos);
}

// Converting an out-of-range double to an integer is undefined in C++, so huge values have to stop
// at the limits of the 64-bit type and NaN has to become 0. 83.2 has no exact binary form, yet
// must give exactly 83'200'000.
TEST(MediaSession, TimeConversionsSaturate) {
    EXPECT_EQ(smtc::to_micros(std::nan("")), 0);
    EXPECT_EQ(smtc::to_micros(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(smtc::to_micros(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(smtc::to_micros(83.2), 83'200'000);
    EXPECT_EQ(smtc::seconds_text(83'200'000), "83.200");
    EXPECT_EQ(smtc::seconds_text(-5'000'000), "-5.000");
}

} // namespace
