/*
 * Offers the player to desktop clients as an MPRIS object on the session bus. Messages from other
 * threads are queued by push; on the worker thread, drain folds a batch into MprisState through
 * apply, and publish signals the properties whose groups were raised and whose values differ from
 * the last ones sent. Clients' calls arrive on that same thread through the table registered in
 * connect and reach the player through the Player callbacks, so the state changes only when the
 * player reports back. The table kProperties drives introspection, reads, writes and change
 * signals alike. Worker::start returns once the bus name is owned, and stop refuses further
 * messages, quits the loop and joins the thread.
 */
#include "desktop/mpris.hpp"
#include "commands/bodies.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

#include "base/diag.hpp"
#include "base/glib.hpp"
#include "base/identity.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/rt.hpp"
#include "base/uri.hpp"
#include "commands/dispatcher.hpp"
#include "player/player.hpp"

namespace mpris {
namespace {

// The longest Worker::start blocks its caller while the worker thread connects and takes its name;
// after that the thread is detached and start fails.
constexpr auto kReadyWait = std::chrono::seconds(10);
// How long a playback restart waits for the engine's new position before Seeked says the last one:
// an exact seek while paused reports its position before the restart, and none after it.
constexpr guint kSeekSettleMs = 250;
constexpr std::string_view kRootInterface = "org.mpris.MediaPlayer2";
// Handed to GDBus through data(), so it has to remain a whole string literal: a shortened view
// would lack the closing null byte.
constexpr std::string_view kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// The members of each interface but its properties, which come from the property table.
constexpr std::string_view kRootMethods = R"XML(    <method name="Raise"/>
    <method name="Quit"/>
)XML";
// GDBus checks a call's arguments against these signatures before it reaches Impl::method, which
// is why the fixed format strings there can unpack them unchecked. Change both together.
constexpr std::string_view kPlayerMethods = R"XML(    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
)XML";

// The members are ready-made XML without the closing tag, so that introspection can append the
// properties from kProperties.
struct Interface {
    std::string_view name;
    std::string_view members;
};
// Introspection and publish both walk this list, so an interface added here gets its own
// PropertiesChanged signal too.
constexpr Interface kInterfaces[] = {{kRootInterface, kRootMethods},
                                     {kPlayerInterface, kPlayerMethods}};

// Anything but a finite number, null included, counts as 0, which keeps NaN out of the position
// arithmetic. For a duration, 0 then means unknown: Position reads 0, CanSeek is false and
// mpris:length is left out.
double finite_number(const Json& value) {
    if (!value.is_number())
        return 0;
    const double d = value.get<double>();
    return std::isfinite(d) ? d : 0;
}

// Empty text counts as blank too. The unsigned char parameter matters: isspace is undefined for
// the negative values that bytes of UTF-8 text can have as plain char.
bool blank(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

// Only `text` is lowered, so `prefix` has to be lower case already: "TITLE" matches "title", but a
// prefix "Title" would match nothing.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// Ties the page's camelCase field names to the members they fill. Built on the first call and
// shared by later ones.
const json::Record<UiMeta>& ui_meta_record() {
    static const json::Record<UiMeta> record{
        "UiMeta",
        {json::field("title", &UiMeta::title), json::field("artist", &UiMeta::artist),
         json::field("artwork", &UiMeta::artwork), json::field("kind", &UiMeta::kind),
         json::field("canNext", &UiMeta::can_next),
         json::field("canPrevious", &UiMeta::can_previous)},
        json::Positional{0, 4}};
    return record;
}

// Only a JSON true counts; null, a number or a string reads as false.
bool flag(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// Whether the position runs on by itself between two reports. Buffering holds it still although
// PlaybackStatus goes on saying "Playing".
bool advancing(const MprisState& s) {
    return !s.idle && !s.paused && !s.buffering;
}

// Estimates the position from the last report and the time since, in media seconds: position 10
// reported 2 s ago at speed 1.5 gives 13. The result may pass the end of the item; position_at
// clamps it.
double moved_on(const MprisState& s, Clock::time_point now) {
    if (!advancing(s) || !s.position_at || now <= *s.position_at)
        return s.position;
    return s.position + std::chrono::duration<double>(now - *s.position_at).count() * s.speed;
}

// The engine's metadata keys as the file writes them ("TITLE", "Artist", …).
std::string tag(const Json& metadata, std::string_view name) {
    // Equal sizes turn the prefix test into a whole-key comparison, so "TITLE" is found for
    // "title" and "TITLESORT" is not. The first matching key with a string value wins.
    for (const auto& [key, value] : metadata.items())
        if (value.is_string() && key.size() == name.size() && starts_with_nocase(key, name))
            return value.get<std::string>();
    return {};
}

// Metadata that is not an object, such as null, gives empty tags, so the tags of an earlier file
// do not linger.
Tags tags_of(const Json& metadata) {
    if (!metadata.is_object())
        return {};
    return {tag(metadata, "title"), tag(metadata, "artist"), tag(metadata, "album")};
}

// Gives the path for a file URI or an absolute path. A web address or a relative path gives an
// empty string, which the rest of the code takes as "not a local file": no cover search, no tags
// and no url.
std::string local_path_of(const Json& path) {
    if (!path.is_string())
        return {};
    const std::string text = path.get<std::string>();
    if (auto local = uri::file_uri_path(text))
        return *local;
    return text.starts_with('/') ? text : std::string();
}

// Stores one engine property and returns the groups it may have changed. The flags may be
// generous, since signal_changes drops values equal to the last ones sent. A name not listed here
// changes nothing.
Flags apply_timeline_property(MprisState& s, const player::MprisProperty& p,
                              Clock::time_point now) {
    const Json& v = p.value;
    if (p.name == "pause") {
        s.paused = flag(v);
        return {.status = true, .timeline = true};
    }
    if (p.name == "duration") {
        s.duration = finite_number(v);
        return {.timeline = true};
    }
    if (p.name == "time-pos") {
        s.position = finite_number(v);
        s.position_at = now;
        // Clients read Position when they want it; a seek is told by Seeked.
        return {};
    }
    if (p.name == "idle-active") {
        s.idle = flag(v);
        // Metadata is raised along with the status because publish holds it back while idle: what
        // came in during that time goes out when playback starts.
        return {.status = true, .metadata = true};
    }
    if (p.name == "media-title") {
        s.media_title = v.is_string() ? v.get<std::string>() : std::string();
        // The engine's title is shown only where the page gave none, so with a page title there is
        // nothing new to signal.
        return {.metadata = blank(s.meta.title)};
    }
    if (p.name == "metadata") {
        const Tags before = s.tags;
        s.tags = tags_of(v);
        return {.metadata = !(before == s.tags)};
    }
    if (p.name == "path") {
        const std::string before = s.local_path;
        s.local_path = local_path_of(v);
        if (before == s.local_path)
            return {};
        // The cover belongs to the earlier path. It is dropped here, and drain then asks for the
        // new file's.
        s.cover.reset();
        return {.metadata = true};
    }
    return {};
}

// Takes the properties that bear on how the position runs on and leaves the rest to
// apply_timeline_property. Whether the position was advancing is noted first, to recognise the
// moment it starts.
Flags apply_property(MprisState& s, const player::MprisProperty& p, Clock::time_point now) {
    const bool was_advancing = advancing(s);
    Flags flags;
    if (p.name == "speed") {
        // From here the position moves on at the new speed.
        s.position = moved_on(s, now);
        // Position and time are rebased together, and before the speed is replaced, because
        // moved_on needs the old one. With position 100 reported 4 s ago at speed 1, the base
        // becomes 104 as of now, and a read 1 s after a change to speed 2 gives 106. With the old
        // time kept, the 4 s would count again.
        s.position_at = now;
        const double speed = finite_number(p.value);
        // Zero, a negative number or an unreadable value counts as normal speed, so Rate does not
        // read 0 and the estimate does not stand still or run backwards.
        s.speed = speed > 0 ? speed : 1;
        flags.levels = true;
    } else if (p.name == "volume") {
        // In percent, with no upper limit here: 130 is reported to clients as 1.3.
        s.volume = std::max(0.0, finite_number(p.value));
        flags.levels = true;
    } else if (p.name == "paused-for-cache") {
        // Raises no group: of the properties only Position depends on buffering, and that one is
        // read on demand.
        s.buffering = flag(p.value);
    } else {
        flags = apply_timeline_property(s, p, now);
    }
    // A pause keeps the last reported position, the engine's exact one; playing again moves on
    // from the moment it starts.
    if (!was_advancing && advancing(s))
        s.position_at = now;
    return flags;
}

using glib::VariantRef;

// For freshly built values: their floating reference becomes the VariantRef's own. A value that is
// not floating would gain a reference on top of the caller's, which the caller would still have to
// drop.
VariantRef own(GVariant* v) {
    return VariantRef(g_variant_ref_sink(v));
}

} // namespace

// A group once raised stays raised, so drain can gather a whole batch into one set of flags.
Flags& Flags::operator|=(const Flags& o) {
    status = status || o.status;
    metadata = metadata || o.metadata;
    timeline = timeline || o.timeline;
    levels = levels || o.levels;
    return *this;
}

// Folds one message into the state and returns the groups to look at again. It sends nothing and
// takes the time from its caller.
Flags apply(MprisState& state, const MprisMessage& message, Clock::time_point now) {
    Flags flags;
    if (const auto* p = std::get_if<player::MprisProperty>(&message))
        flags = apply_property(state, *p, now);
    else if (std::holds_alternative<player::MprisPlaybackRestart>(message))
        flags.timeline = true;
    else if (const auto* page = std::get_if<player::MprisPageMeta>(&message)) {
        // Compared before the assignment on the next line; the other way round the two would be
        // equal every time and no change would be signalled.
        flags.metadata = !(page->meta == state.meta);
        state.meta = page->meta;
    } else if (const auto* cover = std::get_if<MprisCover>(&message);
               cover != nullptr && cover->path == state.local_path && !state.local_path.empty()) {
        // A cover found for a file that no longer plays is dropped.
        flags.metadata = cover->file != state.cover;
        state.cover = cover->file;
    }
    return flags;
}

// Chooses between the page's words, the engine's title and the file's own tags. The page comes
// first, with the engine's title standing in for a blank one; for a local file a found cover
// replaces the page's artwork, and tags that include a title replace the page's title and album.
Shown display(const MprisState& s) {
    Shown shown{
        blank(s.meta.title) ? s.media_title : s.meta.title, s.meta.artist, s.meta.artwork, {}, {}};
    if (s.local_path.empty())
        return shown;
    // While the cover search runs, or when it found nothing, the page's artwork stays.
    if (s.cover)
        shown.artwork = s.cover;
    if (glib::GChars uri{g_filename_to_uri(s.local_path.c_str(), nullptr, nullptr)})
        shown.url = uri.get();
    // Tags count only together with a title: a file tagged with just an album keeps the page's
    // title and artist.
    if (blank(s.tags.title))
        return shown;
    shown.title = s.tags.title;
    shown.album = s.tags.album;
    // With an album but no artist in the tags, the page's artist is cleared rather than paired
    // with the file's album. When the tags hold a title alone, the page's artist stays.
    if (!blank(s.tags.artist) || !blank(s.tags.album))
        shown.artist = s.tags.artist;
    return shown;
}

// Turns artwork into an address for mpris:artUrl, or nothing when it is missing, empty, a data:
// URI, a file that does not exist or a relative path. Web addresses pass through unchecked; a file
// is looked up on disk at each call.
std::optional<std::string> art_url(const std::optional<std::string>& artwork) {
    if (!artwork || artwork->empty() || artwork->starts_with("data:"))
        return std::nullopt;
    const std::string& text = *artwork;
    if (uri::is_http_address(text))
        return text;
    // The rest of a file URI keeps its leading "/"; escapes are not decoded.
    const std::string path = text.starts_with("file:///") ? text.substr(7) : text;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        qlog::debug(kTarget, "artwork {}: {}", Json(text).dump(), "no such file");
        return std::nullopt;
    }
    glib::GChars uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!uri) {
        qlog::debug(kTarget, "artwork {}: {}", Json(text).dump(), "not an absolute path");
        return std::nullopt;
    }
    return std::string(uri.get());
}

// The estimate held within the item: with a duration of 180, an estimate of 181.2 reads 180. The
// negated comparison gives 0 for an unknown duration and would catch NaN as well.
double position_at(const MprisState& s, Clock::time_point now) {
    if (!(s.duration > 0))
        return 0;
    return std::clamp(moved_on(s, now), 0.0, s.duration);
}

std::expected<std::optional<double>, std::string> speed_for_rate(double rate) {
    if (!std::isfinite(rate))
        return std::unexpected(std::string("the rate is not a number"));
    if (rate == 0)
        return std::nullopt;
    return std::round(std::clamp(rate, kMinimumRate, kMaximumRate) * 100) / 100;
}

// From the bus's scale, where 1.0 is full volume, to whole percent: 0.426 becomes 43. A negative
// volume becomes 0 and one above the maximum becomes kMaximumVolume; clamping before the rounding
// keeps the result within int.
std::expected<int, std::string> volume_for(double volume) {
    if (!std::isfinite(volume))
        return std::unexpected(std::string("the volume is not a number"));
    return static_cast<int>(std::lround(std::clamp(volume * 100, 0.0, double(kMaximumVolume))));
}

// D-Bus times are 64-bit microseconds: 1.5 s becomes 1500000. Casting a double that does not fit
// the integer is undefined, so NaN gives 0 and values beyond the range give its ends.
std::int64_t to_micros(double seconds) {
    if (std::isnan(seconds))
        return 0;
    const double us = seconds * 1e6;
    // The literal is 2^63, one more than the largest int64. A double cannot hold that largest
    // value exactly, so the test has to be >= to keep 2^63 itself out of the cast.
    if (us >= 9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::max();
    if (us <= -9.2233720368547758e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(us);
}

// The form in which seek commands take a time: 1500000 gives "1.500" and -2500000 gives "-2.500".
// fmt writes a decimal point whatever the locale.
std::string seconds_text(std::int64_t micros) {
    return fmt::format("{:.3f}", static_cast<double>(micros) / 1e6);
}

// A record that does not read gives the reader's message and no half-filled UiMeta.
std::expected<UiMeta, std::string> read_ui_meta(const Json& value) {
    json::ValueSource src(value);
    UiMeta out;
    if (auto ok = json::read_record(src, ui_meta_record(), out); !ok)
        return std::unexpected(ok.error());
    return out;
}

// ---- The worker ---------------------------------------------------------------------

struct Worker::Impl {
    // Set before the thread starts and left alone afterwards, so the worker reads it without the
    // mutex. A callback may be unset; its callers check for that.
    Player player;
    // The worker's own context rather than the default one: sources attached to it and D-Bus calls
    // run on the worker thread, apart from the main loop.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);

    std::mutex mutex; // guards queue, scheduled, ended
    std::deque<MprisMessage> queue;
    // True while a drain is due that has not yet taken the queue, so one source serves a whole
    // burst of messages.
    bool scheduled = false;
    // Set by stop, or by run when connecting failed; from then on push refuses messages.
    bool ended = false;

    // Carries the bus name or the error from run to start. It has to be declared before
    // ready_result, whose initializer takes its future.
    std::promise<std::expected<std::string, std::string>> ready;
    std::shared_future<std::expected<std::string, std::string>> ready_result =
        ready.get_future().share();
    std::thread thread;
    std::weak_ptr<Impl> self; // for the answers of work done elsewhere

    // The worker thread's alone.
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    // Ids of the registered interfaces, which run unregisters before it closes the connection.
    std::vector<guint> registrations;
    std::string name;
    MprisState state;
    // The number at the end of the track id. It goes up with a new item, so a SetPosition meant
    // for an earlier one can be told apart.
    std::uint64_t track = 0;
    // The value last put into a change signal, by property name. It decides whether a property
    // changed and answers clients' reads. std::less<> lets it be searched with a string_view.
    std::map<std::string, VariantRef, std::less<>> published;
    bool seek_pending = false; // a playback restart waits for its first position
    // The running timer, with a reference of our own, or null when there is none.
    GSource* seek_settle = nullptr;

    // Runs when the last shared reference goes; the thread's function holds one, so the thread
    // cannot lose its state while running. The bus and node are null when connecting failed early.
    ~Impl() {
        cancel_seek_settle();
        if (node != nullptr)
            g_dbus_node_info_unref(node);
        if (bus != nullptr)
            g_object_unref(bus);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // False when the worker has ended and the message was dropped.
    bool push(MprisMessage message);
    // Asks for the cover of the local file that now plays; it arrives as an MprisCover.
    void find_cover();
    void run();
    std::expected<std::string, std::string> connect();
    std::expected<std::string, std::string> own_name();
    void drain();
    void publish(const Flags& flags);
    void signal_changes(std::string_view interface, const Flags& raised);
    // Whether the message begins a new track, whose id Metadata then carries.
    bool note_track(const MprisMessage& message);
    void signal_seeked();
    void arm_seek_settle();
    void cancel_seek_settle();
    bool set_property(std::string_view property, GVariant* value, GError** error);
    std::string track_path() const { return fmt::format("{}{}", kTrackPrefix, track); }
    VariantRef current(std::string_view property) const;
    VariantRef metadata() const;
    void method(std::string_view interface, std::string_view method, GVariant* parameters,
                GDBusMethodInvocation* invocation);
};

// Can be called from any thread. The first message after a drain attaches a source, and the
// following ones join its batch, so a burst leads to one round of signals.
bool Worker::Impl::push(MprisMessage message) {
    {
        std::lock_guard lock(mutex);
        if (ended)
            return false;
        queue.push_back(std::move(message));
        // Set under the lock that guards the queue, and cleared by drain in the step that empties
        // it. A message thus either joins a batch still to be taken or schedules a new drain; none
        // is left behind in the queue.
        if (std::exchange(scheduled, true))
            return true;
    }
    GSource* source = g_idle_source_new();
    // At the D-Bus messages' priority, so a batch is signalled before later calls are answered.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context);
    // The context holds its own reference until the source has run.
    g_source_unref(source);
    return true;
}

// Has to run before apply, since it compares the message with the title and idle state that apply
// overwrites.
bool Worker::Impl::note_track(const MprisMessage& message) {
    // A new item: libmpv names another title, or playback starts from idle.
    const auto* p = std::get_if<player::MprisProperty>(&message);
    if (p == nullptr)
        return false;
    const bool renamed = p->name == "media-title" && p->value.is_string() &&
                         p->value.get_ref<const std::string&>() != state.media_title;
    const bool started = p->name == "idle-active" && p->value == false && state.idle;
    if (renamed || started)
        ++track;
    return renamed || started;
}

void Worker::Impl::find_cover() {
    if (state.local_path.empty() || !player.cover_of)
        return;
    // The search may outlast the worker, so it holds copies and a weak reference. The path travels
    // back with the answer, so that apply can tell whether that file is still the one playing.
    rt::spawn_blocking([weak = self, find = player.cover_of, path = state.local_path] {
        std::optional<std::string> file;
        try {
            file = find(path);
        } catch (...) {
            // A fault while reading one file's picture leaves that file without a cover.
        }
        // The answer goes through the queue rather than into the state, which belongs to the
        // worker thread.
        if (auto impl = weak.lock())
            impl->push(MprisCover{path, std::move(file)});
    });
}

// Handles all waiting messages as one step: fold them into the state, signal the outcome once, ask
// for a cover if the file changed, then settle whether a seek is to be told now or after a wait.
void Worker::Impl::drain() {
    std::deque<MprisMessage> batch;
    {
        // The swap keeps the lock short: senders do not wait while the batch is applied and
        // signalled.
        std::lock_guard lock(mutex);
        batch.swap(queue);
        scheduled = false;
    }
    const auto now = Clock::now();
    // The path is compared across the whole batch: going from A through B to C asks only for C's
    // cover.
    const std::string path_before = state.local_path;
    Flags flags;
    bool restarted = false;
    bool landed = false;
    for (const auto& message : batch) {
        // note_track stands on the left of || so that it runs for every message. Swapped, it would
        // be skipped once metadata was raised, and a new track would keep the old id.
        flags.metadata = note_track(message) || flags.metadata;
        flags |= apply(state, message, now);
        if (std::holds_alternative<player::MprisPlaybackRestart>(message)) {
            seek_pending = true;
            restarted = true;
        } else if (const auto* p = std::get_if<player::MprisProperty>(&message);
                   seek_pending && p != nullptr && p->name == "time-pos") {
            // The position after the restart: a keyframe seek lands away from where it aimed.
            seek_pending = false;
            landed = true;
        }
    }
    // Properties go out before Seeked, so a client that reads them on that signal gets the new
    // values.
    publish(flags);
    if (state.local_path != path_before)
        find_cover();
    // A restart followed by a position in one batch is told at once; a restart with no position
    // after it starts the timer. If an earlier restart is still waiting and this batch brought
    // neither, the running timer is left as it is.
    if (seek_pending && restarted)
        arm_seek_settle();
    else if (landed)
        signal_seeked();
}

// Ends the wait from either side, the position's arrival or the timer, and clears both, so that
// one seek is not told twice. While idle there is no position worth telling.
void Worker::Impl::signal_seeked() {
    seek_pending = false;
    cancel_seek_settle();
    if (state.idle || bus == nullptr)
        return;
    const auto position = current("Position");
    g_dbus_connection_emit_signal(
        bus, nullptr, kObjectPath.data(), kPlayerInterface.data(), "Seeked",
        g_variant_new("(x)", g_variant_get_int64(position.get())), nullptr);
}

// A new restart replaces the running timer, so several seeks in quick succession are told once,
// after the last.
void Worker::Impl::arm_seek_settle() {
    cancel_seek_settle();
    seek_settle = g_timeout_source_new(kSeekSettleMs);
    g_source_set_callback(
        seek_settle,
        +[](gpointer self) -> gboolean {
            auto* impl = static_cast<Impl*>(self);
            if (impl->seek_pending)
                impl->signal_seeked();
            // signal_seeked has already dropped the timer, and this then finds nothing to do; it
            // still frees the source if no seek was pending.
            impl->cancel_seek_settle();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(seek_settle, context);
}

// Destroying takes the source off the context, and the unref gives up our own reference. Calling
// it without a timer, or from the timer's own callback, is fine.
void Worker::Impl::cancel_seek_settle() {
    if (seek_settle == nullptr)
        return;
    g_source_destroy(seek_settle);
    g_source_unref(std::exchange(seek_settle, nullptr));
}

// Built from state.shown, which publish refreshes, not from the live titles and tags. Track id and
// title are present in every map; the other entries are left out when there is nothing to say.
VariantRef Worker::Impl::metadata() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const std::string track_id = track_path();
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track_id.c_str()));
    const Shown shown = state.shown.value_or(Shown{});
    g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(shown.title.c_str()));
    // No artist is no list: widgets would show an empty name ([""]).
    if (!shown.artist.empty()) {
        const char* artists[] = {shown.artist.c_str(), nullptr};
        g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
    }
    if (!shown.album.empty())
        g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(shown.album.c_str()));
    if (!shown.url.empty())
        g_variant_builder_add(&b, "{sv}", "xesam:url", g_variant_new_string(shown.url.c_str()));
    if (auto art = art_url(shown.artwork))
        g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(art->c_str()));
    // The length comes from the live duration, which is why the Metadata property also belongs to
    // the timeline group.
    if (state.duration > 0)
        g_variant_builder_add(&b, "{sv}", "mpris:length",
                              g_variant_new_int64(to_micros(state.duration)));
    return own(g_variant_builder_end(&b));
}

namespace {

// A property's value as the worker knows it now.
using Getter = VariantRef (*)(const Worker::Impl&);
// A client's write: reaches the player, whose report is what clients then read.
using Setter = std::expected<void, std::string> (*)(const Player&, GVariant*);

VariantRef boolean(bool value) {
    return own(g_variant_new_boolean(value ? TRUE : FALSE));
}

bool active(const Worker::Impl& w) {
    return !w.state.idle;
}

// A rate of 1.5 sets the engine's speed, and 0 pauses and leaves the speed alone. GDBus has
// checked the value against the announced type "d" before this runs. Without a callback the write
// succeeds and changes nothing.
std::expected<void, std::string> set_rate(const Player& player, GVariant* value) {
    auto speed = speed_for_rate(g_variant_get_double(value));
    if (!speed)
        return std::unexpected(speed.error());
    // `*speed` is the optional, so this asks whether there is a speed at all; `**speed` is the
    // number.
    if (player.set_property && *speed)
        player.set_property("speed", **speed);
    else if (player.set_property)
        player.set_property("pause", true); // a rate of 0 pauses
    return {};
}

// Passes on whole percent, 0.5 as 50. The Volume that clients read changes once the engine reports
// the new level.
std::expected<void, std::string> set_volume(const Player& player, GVariant* value) {
    auto volume = volume_for(g_variant_get_double(value));
    if (!volume)
        return std::unexpected(volume.error());
    if (player.set_volume)
        player.set_volume(*volume);
    return {};
}

// A row is all a property needs: introspection, reads, writes and signals follow from it. The type
// and what `get` builds have to agree, since the introspection promises clients that type.
struct Property {
    std::string_view name;
    std::string_view interface;
    std::string_view type; // the D-Bus signature of its value
    // The change groups whose PropertiesChanged carries it; none: clients read it on demand.
    Flags groups;
    Getter get;
    Setter set = nullptr; // none: read-only
};

// A change reaches clients only if the event raises a group the property lists. A getter that
// comes to read another part of the state therefore needs that part's group as well, or its
// changes go unsignalled.
constexpr Flags kNever{};
constexpr Flags kStatus{.status = true};
constexpr Flags kLevels{.levels = true};
constexpr Flags kStatusOrMetadata{.status = true, .metadata = true};
constexpr Flags kStatusOrTimeline{.status = true, .timeline = true};
constexpr Flags kMetadataOrTimeline{.metadata = true, .timeline = true};

// Every property of the object, in the order clients are shown them.
const Property kProperties[] = {
    {"CanQuit", kRootInterface, "b", kNever, [](const Worker::Impl&) { return boolean(false); }},
    {"CanRaise", kRootInterface, "b", kNever, [](const Worker::Impl&) { return boolean(true); }},
    {"HasTrackList", kRootInterface, "b", kNever,
     [](const Worker::Impl&) { return boolean(false); }},
    {"Identity", kRootInterface, "s", kNever,
     [](const Worker::Impl&) { return own(g_variant_new_string(identity::kProductName.data())); }},
    {"DesktopEntry", kRootInterface, "s", kNever,
     [](const Worker::Impl&) { return own(g_variant_new_string(identity::kIdentifier.data())); }},
    {"SupportedUriSchemes", kRootInterface, "as", kNever,
     [](const Worker::Impl&) { return own(g_variant_new_strv(nullptr, 0)); }},
    {"SupportedMimeTypes", kRootInterface, "as", kNever,
     [](const Worker::Impl&) { return own(g_variant_new_strv(nullptr, 0)); }},
    {"PlaybackStatus", kPlayerInterface, "s", kStatus,
     [](const Worker::Impl& w) {
         // Idle outranks paused: with nothing loaded the status is "Stopped" even when the pause
         // flag is set.
         return own(g_variant_new_string(w.state.idle     ? "Stopped"
                                         : w.state.paused ? "Paused"
                                                          : "Playing"));
     }},
    {"Rate", kPlayerInterface, "d", kLevels,
     [](const Worker::Impl& w) { return own(g_variant_new_double(w.state.speed)); }, set_rate},
    {"Metadata", kPlayerInterface, "a{sv}", kMetadataOrTimeline,
     [](const Worker::Impl& w) { return w.metadata(); }},
    {"Volume", kPlayerInterface, "d", kLevels,
     [](const Worker::Impl& w) { return own(g_variant_new_double(w.state.volume / 100)); },
     set_volume},
    {"Position", kPlayerInterface, "x", kNever,
     [](const Worker::Impl& w) {
         // Worked out at the moment of the read, so it advances between the engine's reports
         // without any signal.
         return own(g_variant_new_int64(to_micros(position_at(w.state, Clock::now()))));
     }},
    {"MinimumRate", kPlayerInterface, "d", kNever,
     [](const Worker::Impl&) { return own(g_variant_new_double(kMinimumRate)); }},
    {"MaximumRate", kPlayerInterface, "d", kNever,
     [](const Worker::Impl&) { return own(g_variant_new_double(kMaximumRate)); }},
    // As the page knows it: a lone file has nothing to go to.
    {"CanGoNext", kPlayerInterface, "b", kStatusOrMetadata,
     [](const Worker::Impl& w) {
         // Where the page did not say, going on is taken as possible, as long as something is
         // loaded.
         return boolean(active(w) && w.state.meta.can_next.value_or(true));
     }},
    {"CanGoPrevious", kPlayerInterface, "b", kStatusOrMetadata,
     [](const Worker::Impl& w) {
         return boolean(active(w) && w.state.meta.can_previous.value_or(true));
     }},
    {"CanPlay", kPlayerInterface, "b", kStatus,
     [](const Worker::Impl& w) { return boolean(active(w)); }},
    {"CanPause", kPlayerInterface, "b", kStatus,
     [](const Worker::Impl& w) { return boolean(active(w)); }},
    {"CanSeek", kPlayerInterface, "b", kStatusOrTimeline,
     [](const Worker::Impl& w) { return boolean(active(w) && w.state.duration > 0); }},
    {"CanControl", kPlayerInterface, "b", kNever,
     [](const Worker::Impl&) { return boolean(true); }},
};

const Property* find_property(std::string_view name) {
    const auto it = std::ranges::find(kProperties, name, &Property::name);
    return it == std::end(kProperties) ? nullptr : &*it;
}

// Whether two sets share a group. kNever shares none, so its properties are not signalled, do not
// enter `published`, and have their reads answered by the getter.
bool overlap(const Flags& a, const Flags& b) {
    return (a.status && b.status) || (a.metadata && b.metadata) || (a.timeline && b.timeline) ||
           (a.levels && b.levels);
}

// Writes the XML that connect parses and registers. A row with a setter becomes readwrite, and
// GDBus lets clients write only what is announced so.
std::string introspection() {
    std::string xml = "<node>\n";
    for (const auto& interface : kInterfaces) {
        xml += fmt::format("  <interface name=\"{}\">\n{}", interface.name, interface.members);
        for (const auto& p : kProperties)
            if (p.interface == interface.name)
                xml += fmt::format("    <property name=\"{}\" type=\"{}\" access=\"{}\"/>\n",
                                   p.name, p.type, p.set ? "readwrite" : "read");
        xml += "  </interface>\n";
    }
    return xml + "</node>";
}

} // namespace

// The value as of now, past the `published` store; null for an unknown name.
VariantRef Worker::Impl::current(std::string_view name) const {
    const Property* p = find_property(name);
    return p ? p->get(*this) : nullptr;
}

void Worker::Impl::publish(const Flags& flags) {
    // While idle only the status is shown; the rest waits for playback.
    Flags raised = flags;
    // Levels are left raised, so changes of speed and volume still go out while idle. The groups
    // held back are raised again by idle-active when playback starts, or by later events.
    if (state.idle)
        raised.metadata = raised.timeline = false;
    // Before signal_changes, whose Metadata getter reads `shown`; afterwards the signal would
    // carry the previous item.
    if (raised.metadata)
        state.shown = display(state);
    for (const auto& interface : kInterfaces)
        signal_changes(interface.name, raised);
}

// Sends at most one PropertiesChanged for the interface, holding just the values that differ from
// those last recorded. Raised flags with equal values send nothing.
void Worker::Impl::signal_changes(std::string_view interface, const Flags& raised) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool any = false;
    for (const auto& p : kProperties) {
        if (p.interface != interface || !overlap(p.groups, raised))
            continue;
        auto value = p.get(*this);
        auto it = published.find(p.name);
        if (it != published.end() && g_variant_equal(it->second.get(), value.get()))
            continue;
        g_variant_builder_add(&changed, "{sv}", std::string(p.name).c_str(), value.get());
        // Recorded as it is added to the signal, so that reads and later comparisons go by what
        // clients were told.
        published.insert_or_assign(std::string(p.name), std::move(value));
        any = true;
    }
    if (!any || bus == nullptr) {
        // A builder that is not consumed has to be cleared, or the values gathered in it leak. On
        // the other path g_variant_new consumes it.
        g_variant_builder_clear(&changed);
        return;
    }
    g_dbus_connection_emit_signal(
        bus, nullptr, kObjectPath.data(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", std::string(interface).c_str(), &changed, nullptr), nullptr);
}

namespace {

// The methods that have a media key of the same meaning. Play is not among them, as PlayPause
// would toggle; Impl::method handles it itself.
std::optional<shell::MediaKey> method_key(std::string_view method) {
    using shell::MediaKey;
    if (method == "PlayPause")
        return MediaKey::PlayPause;
    if (method == "Pause")
        return MediaKey::Pause;
    if (method == "Stop")
        return MediaKey::Stop;
    if (method == "Next")
        return MediaKey::Next;
    if (method == "Previous")
        return MediaKey::Previous;
    return std::nullopt;
}

} // namespace

// Shared by the D-Bus methods and the window's media keys. Toggling and pausing go to the engine,
// the other three out as named actions. A callback that is not set makes the key do nothing.
void press(const Player& player, shell::MediaKey key) {
    using shell::MediaKey;
    switch (key) {
    case MediaKey::PlayPause:
        if (player.command)
            player.command({"cycle", "pause"});
        return;
    case MediaKey::Pause:
        if (player.set_property)
            player.set_property("pause", true);
        return;
    case MediaKey::Stop:
    case MediaKey::Next:
    case MediaKey::Previous:
        if (player.emit_action)
            player.emit_action(key == MediaKey::Stop   ? "stop"
                               : key == MediaKey::Next ? "next"
                                                       : "previous");
        return;
    }
}

// Starts the work and answers without waiting for the player, so an empty reply means the call was
// taken, not that it has taken effect. Each path has to answer the invocation exactly once.
void Worker::Impl::method(std::string_view interface, std::string_view m, GVariant* parameters,
                          GDBusMethodInvocation* invocation) {
    if (interface == kRootInterface) {
        if (m == "Raise" && player.raise)
            player.raise();
        // Quit ends here too: it gets an empty reply and does nothing, in keeping with CanQuit
        // being false.
        return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (m == "Play") {
        if (player.set_property)
            player.set_property("pause", false);
    } else if (auto key = method_key(m)) {
        press(player, *key);
    } else if (m == "Seek") {
        // Microseconds relative to the current position, negative for backwards: -5000000 is sent
        // as "-5.000".
        gint64 offset = 0;
        g_variant_get(parameters, "(x)", &offset);
        if (player.command)
            // Exact, as the page's own seeks: a keyframe seek may land seconds away.
            player.command({"seek", seconds_text(offset), "relative+exact"});
    } else if (m == "SetPosition") {
        const gchar* id = nullptr;
        gint64 position = 0;
        // The "&" borrows the id from `parameters`, so it must not be freed and is valid only as
        // long as they are.
        g_variant_get(parameters, "(&ox)", &id, &position);
        // A stale track or a position outside the item is ignored, as MPRIS asks.
        const bool valid = id != nullptr && track_path() == id && position >= 0 &&
                           position <= to_micros(state.duration);
        // In an item of 180 s, a position of 200000000 is past the end: no seek is sent, and the
        // client still gets the normal empty reply.
        if (valid && player.command)
            player.command({"seek", seconds_text(position), "absolute+exact"});
    } else if (m == "OpenUri") {
        return g_dbus_method_invocation_return_dbus_error(
            invocation, "org.mpris.MediaPlayer2.Error.NotSupported", "no URI schemes");
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Begins with the refusal and replaces it when the property has a setter. Success means the value
// was handed to the player; clients see the new one when the player reports it. A refusal, such as
// a rate of NaN, becomes a D-Bus error with its text.
bool Worker::Impl::set_property(std::string_view property, GVariant* value, GError** error) {
    const Property* p = find_property(property);
    std::expected<void, std::string> done =
        std::unexpected(fmt::format("{} is read-only", property));
    if (p != nullptr && p->set != nullptr)
        done = p->set(player, value);
    if (!done)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s", done.error().c_str());
    return done.has_value();
}

// Tries the plain name first and then one ending in the process id, so a second running instance,
// say process 4242, still gets a name ending in "instance4242".
std::expected<std::string, std::string> Worker::Impl::own_name() {
    const std::string names[] = {std::string(kBusName),
                                 fmt::format("{}.instance{}", kBusName, ::getpid())};
    for (const auto& wanted : names) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", wanted.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        // A call that fails outright ends the attempt; only a name that is taken leads on to the
        // next one.
        if (reply == nullptr) {
            std::string text = error ? error->message : "RequestName failed";
            if (error)
                g_error_free(error);
            return std::unexpected(text);
        }
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        if (answer == 1 || answer == 4) // primary owner, or already the owner
            return wanted;
    }
    return std::unexpected(fmt::format("{} and its instance name are taken", kBusName));
}

// Connects, registers the object and takes the name last, so a client that sees the name appear
// finds the object in place. On failure it returns at once and leaves what was set up to run and
// the destructor.
std::expected<std::string, std::string> Worker::Impl::connect() {
    GError* error = nullptr;
    // A connection of the worker's own: its object and its calls stay on this thread.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
        // Both flags are needed: one authenticates as the client side, the other greets the
        // message bus, without which the connection would have no unique name there.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    // Covers a missing address as well as a failed connection; `error` was set by whichever step
    // went wrong.
    if (bus == nullptr) {
        std::string text = error ? error->message : "no session bus";
        if (error)
            g_error_free(error);
        return std::unexpected(text);
    }
    node = g_dbus_node_info_new_for_xml(introspection().c_str(), nullptr);
    // The handlers capture nothing so that they convert to C function pointers; Impl comes back as
    // the user data. GDBus calls them in the context that was the thread's default at
    // registration, hence on the worker thread.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
            const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
            gpointer self) {
            static_cast<Impl*>(self)->method(interface, method, parameters, invocation);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
            GError** error, gpointer self) -> GVariant* {
            auto* impl = static_cast<Impl*>(self);
            const std::string_view name(property);
            // What was last signalled, so a reader never sees ahead of the signals; Position
            // is never signalled and always the latest.
            if (auto it = impl->published.find(name); it != impl->published.end())
                return g_variant_ref(it->second.get());
            // Reached for a property not signalled so far. The added reference is the one GDBus
            // takes over, as `value` drops its own on return.
            if (auto value = impl->current(name))
                return g_variant_ref(value.get());
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                        property);
            return nullptr;
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
            GVariant* value, GError** error, gpointer self) -> gboolean {
            return static_cast<Impl*>(self)->set_property(property, value, error) ? TRUE : FALSE;
        },
        {}};
    for (int i = 0; node->interfaces[i] != nullptr; ++i) {
        const guint id = g_dbus_connection_register_object(
            bus, kObjectPath.data(), node->interfaces[i], &vtable, this, nullptr, &error);
        // An id of 0 means failure. Interfaces registered before it stay in `registrations` and
        // are removed by run.
        if (id == 0) {
            std::string text = error ? error->message : "register failed";
            if (error)
                g_error_free(error);
            return std::unexpected(text);
        }
        registrations.push_back(id);
    }
    return own_name();
}

// The context becomes the thread's default before connect, because GDBus picks the context for
// incoming calls from it. Teardown happens on this thread too, after the loop has quit or straight
// away when connecting failed.
void Worker::Impl::run() {
    g_main_context_push_thread_default(context);
    auto connected = connect();
    // The name is stored before the promise is fulfilled, so bus_name can read it without a lock
    // once start has returned.
    if (connected)
        name = *connected;
    else {
        // No loop will run to empty the queue, so messages are refused from here on, before start
        // learns of the failure.
        std::lock_guard lock(mutex);
        ended = true;
    }
    ready.set_value(connected);
    if (connected)
        g_main_loop_run(loop);
    // The handlers point at this Impl, so they are taken off before the connection closes.
    for (const guint id : registrations)
        g_dbus_connection_unregister_object(bus, id);
    if (bus != nullptr)
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_main_context_pop_thread_default(context);
}

Worker::Worker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Worker::~Worker() {
    stop();
}

// Blocks until the worker owns a name, has failed, or kReadyWait is over. Each way out either
// joins or detaches the thread or hands it to the Worker, since destroying a joinable std::thread
// ends the program.
std::expected<std::unique_ptr<Worker>, std::string> Worker::start(Player player) {
    auto impl = std::make_shared<Impl>();
    // A weak reference: a shared one held by the object itself would keep it alive for good.
    impl->self = impl;
    impl->player = std::move(player);
    try {
        // The thread shares ownership, so its state stays valid even when start gives up waiting
        // and lets go of it.
        impl->thread = std::thread([impl] {
            diag::set_thread_name("quen-mpris");
            impl->run();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (impl->ready_result.wait_for(kReadyWait) != std::future_status::ready) {
        impl->thread.detach(); // it keeps its own reference and ends with the process
        return std::unexpected(std::string("the session bus did not answer"));
    }
    if (auto result = impl->ready_result.get(); !result) {
        impl->thread.join();
        return std::unexpected(result.error());
    }
    return std::unique_ptr<Worker>(new Worker(std::move(impl)));
}

const std::string& Worker::bus_name() const {
    return impl_->name;
}

// False once the worker has stopped; the message is then lost.
bool Worker::send(MprisMessage message) {
    return impl_->push(std::move(message));
}

// A second call, or the destructor after an explicit stop, finds nothing to join and returns. It
// must not be called on the worker thread, which cannot join itself.
void Worker::stop() {
    if (!impl_ || !impl_->thread.joinable())
        return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ended = true;
    }
    // The quit goes through the worker's context: a g_main_loop_quit that came before the worker
    // reached g_main_loop_run would be lost, and the join would wait forever.
    GSource* quit = g_idle_source_new();
    // The source keeps the default idle priority, which is below the drain's, so a drain already
    // attached still runs before the loop quits.
    g_source_set_callback(
        quit,
        +[](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    g_source_attach(quit, impl_->context);
    g_source_unref(quit);
    impl_->thread.join();
}

// ---- The program's worker --------------------------------------------------------------

Player real_player(shell::App& app) {
    // Runs the body later on another thread, so the caller gets no result and a failure is just
    // logged. `app` is held by reference and has to outlive the work.
    auto on_mpv = [&app](std::function<mpv::Status(const mpv::MpvInstance&)> body) {
        // with_mpv may wait for the player's start: never on the D-Bus thread.
        rt::spawn_blocking([&app, body = std::move(body)] {
            // The state may not exist yet; that case takes the same logged path as a player that
            // failed to start.
            auto state = app.state<player::PlayerState>();
            auto mpv = state ? player::with_mpv(*state)
                             : std::expected<mpv::InstanceRef, std::string>(
                                   std::unexpected(std::string("player not ready")));
            if (!mpv)
                return qlog::warn(kTarget, "media key: {}", mpv.error());
            if (auto ok = body(**mpv); !ok)
                qlog::warn(kTarget, "media key: {}", ok.error());
        });
    };
    Player p;
    p.command = [on_mpv](std::vector<std::string> args) {
        on_mpv([args = std::move(args)](const mpv::MpvInstance& mpv) {
            return mpv::command(mpv, args);
        });
    };
    p.set_property = [on_mpv](std::string name, Json value) {
        on_mpv([name = std::move(name), value = std::move(value)](const mpv::MpvInstance& mpv) {
            return mpv::set_property(mpv, name, value);
        });
    };
    p.emit_action = [&app](std::string action) { app.emit("smtc-action", action); };
    // The page sets it and keeps its volume setting in step, as for its own volume changes.
    p.set_volume = [&app](int percent) { app.emit("smtc-volume", percent); };
    // Called on the D-Bus thread, while the window belongs to the main one. The window is looked
    // up there, as it may be gone by then.
    p.raise = [&app] {
        app.post_to_main([&app] {
            if (shell::Window* window = app.main_window()) {
                (void)window->show();
                (void)window->set_focus();
            }
        });
    };
    // cover_of is left unset: init adds it for the worker, and press does not use it.
    return p;
}

// Returns at once; the media controls appear later, or a warning is logged and the program goes on
// without them.
void init(shell::App& app, std::function<std::optional<std::string>(const std::string&)> cover_of) {
    // Connecting to the bus takes a round trip or two: off the main thread.
    std::thread([&app, cover_of = std::move(cover_of)] {
        Player player = real_player(app);
        player.cover_of = cover_of;
        auto worker = Worker::start(std::move(player));
        if (!worker)
            return qlog::warn(kTarget, "media controls unavailable: {}", worker.error());
        // The worker lives as long as the process.
        auto* kept = worker->release();
        // Installed after start has succeeded, so there is a live queue behind it. The sender
        // keeps the bare pointer, which stays valid because the worker was released and is not
        // destroyed.
        player::install_mpris_sender([kept](MprisMessage m) { return kept->send(std::move(m)); });
        qlog::info(kTarget, "media controls on the session bus as {}", kept->bus_name());
    }).detach();
}

// Needs neither the worker nor the bus: it uses the same callbacks directly. It returns true for
// every key, since the outcome is decided later on another thread.
bool on_window_media_key(shell::App& app, shell::MediaKey key) {
    press(real_player(app), key);
    return true;
}

// Takes the page's description of what plays. The kind goes into the shared now-playing record,
// and the whole description goes to the media controls; a record that does not read changes
// neither.
lib::Reply media_session_set(lib::Args& args) {
    auto meta = args.record<UiMeta>("meta", read_ui_meta);
    if (!meta)
        return std::unexpected(meta.error());
    std::optional<player::TimelineSnapshot> snapshot;
    {
        auto record = player::lock_now_playing();
        // An unchanged kind publishes no timeline, so the page may send the same description again
        // at little cost.
        if (record->kind != meta->kind) {
            record->kind = meta->kind;
            snapshot = player::publish_timeline(*record);
        }
    }
    // Posted after the lock is released, so whatever the post sets off does not run while the
    // record is held.
    if (snapshot)
        player::post_timeline(*snapshot);
    // Last, because the description is moved away here and its kind is still read above.
    player::send_media_controls(player::MprisPageMeta{std::move(*meta)});
    return nullptr;
}

} // namespace mpris
