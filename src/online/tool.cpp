/*
 * Holds the steps the tool installs share, from the release query to the rename that puts an
 * executable in place. A caller goes through latest_release, download, its own checks and
 * stage_and_replace, passing along a Tools value with the folder, clients, clock and limits.
 * latest_release tests links against the allowed prefixes before it returns them; download and
 * fetch_text do not test them again. A download stays in mapped memory while a second thread
 * hashes it, and the installed file is untouched until the final rename. Failures come back as
 * text, except that a client that can't be built throws.
 */
#include "online/tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "i18n/messages.hpp"
#include "net/endpoint.hpp"
#include "online/ytdlp.hpp"
#include "platform/process.hpp"
#include "player/player.hpp"
#include "store/store.hpp"

namespace ytdlp {
namespace {

constexpr std::size_t kMaxVersionOutput = 64u << 10;

std::string errno_text(int error) {
    return store::os_error_text(error);
}

// Runs of white space count as one break, so no empty word comes out; as a prefix, an empty word
// would match every link.
std::vector<std::string> split_spaces(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

} // namespace

// Accepted prefixes from the variable replace the defaults, they do not add to them. The defaults
// return when the variable is unset or none of its words is accepted.
Endpoints endpoints() {
    Endpoints e{net::endpoint(kApiVariable, kDefaultApi), {}};
    if (auto value = net::env_value(kPrefixesVariable)) {
        for (auto& prefix : split_spaces(*value)) {
            if (net::is_allowed_endpoint(prefix))
                e.prefixes.push_back(prefix);
            else
                qlog::warn(kLog,
                           "{}: a prefix that is not https (or http on a loopback host) "
                           "is ignored",
                           kPrefixesVariable);
        }
    }
    if (e.prefixes.empty())
        e.prefixes.assign(std::begin(kDefaultPrefixes), std::end(kDefaultPrefixes));
    return e;
}

// A case-sensitive comparison of the link's beginning; with no prefixes nothing is allowed.
bool allowed_link(const Endpoints& endpoints, std::string_view link) {
    for (const auto& prefix : endpoints.prefixes)
        if (link.starts_with(prefix))
            return true;
    return false;
}

namespace {

// Throws because its callers initialise statics with the result. A static whose initialiser throws
// stays uninitialised, so the next call tries again.
std::shared_ptr<const net::Client> build_client(const net::ClientConfig& config) {
    auto built = net::Client::build(config);
    if (!built)
        throw std::runtime_error("http client: " + built.error());
    return std::move(*built);
}

net::ClientConfig query_config() {
    net::ClientConfig config;
    config.connect_timeout = 10s;
    config.total_timeout = 15s;
    return config;
}

// The time a tool takes depends on the connection, so there is no fixed total as for queries; a
// stalled transfer is caught by the read timeout and the low-speed floor.
net::ClientConfig download_config() {
    net::ClientConfig config;
    config.connect_timeout = 10s;
    config.total_timeout = 0ms;
    config.read_timeout = 60s;
    config.low_speed_bytes = 1024;
    return config;
}

} // namespace

std::shared_ptr<const net::Client> client() {
    static const auto shared = build_client(query_config());
    return shared;
}

std::shared_ptr<const net::Client> download_client() {
    static const auto shared = build_client(download_config());
    return shared;
}

// Without with_client both clients stay null. latest_release and fetch_text use http unchecked, so
// such a Tools must go through connected first; download finds its own client.
Tools tools_for(shell::App& app, bool with_client) {
    Tools t;
    t.app = &app;
    t.dir = store::data_dir(app) / "bin";
    t.checker = installed_checker().value_or(fs::path());
    t.endpoints = endpoints();
    if (with_client) {
        t.http = client();
        t.downloads = download_client();
    }
    t.now = now_ms;
    return t;
}

Tools connected(Tools tools) {
    if (!tools.http)
        tools.http = client();
    return tools;
}

// A clock set before 1970 gives 0, so a stored check time is not negative.
std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// With now 1000 and checkedAt 400 the age is 600. With checkedAt at the lowest 64-bit value the
// difference does not fit, and its negative sign picks the largest age, so the check is due. A
// checkedAt in the future gives a negative age and is not due.
bool needs_recheck(const store::Meta& meta, std::int64_t now) {
    if (meta.version.empty())
        return true;
    // Saturating: a time too far back (a tampered record) is as old as can be, so it is due;
    // a wrapped difference would read as the future, which counts as fresh.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, meta.checkedAt, &age))
        age = meta.checkedAt < 0 ? std::numeric_limits<std::int64_t>::max()
                                 : std::numeric_limits<std::int64_t>::min();
    return age >= kRecheckAfterMs;
}

void write_ytdlp_meta(const fs::path& dir, const store::Meta& meta) {
    (void)store::write_atomic(dir / "yt-dlp.json", store::meta_text(meta));
}

// The error_code form gives false, not an exception, for a missing or unreadable path. A folder of
// that name counts as absent, a link to a regular file as present.
bool is_present(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The first asset with exactly this name decides: if its link is missing or no string, the search
// ends there. Entries that are no objects or have no name are passed over.
std::optional<std::string> release_asset_url(const nlohmann::json& assets, std::string_view name) {
    if (!assets.is_array())
        return std::nullopt;
    for (const auto& asset : assets) {
        if (!asset.is_object())
            continue;
        auto n = asset.find("name");
        if (n == asset.end() || !n->is_string() || n->get_ref<const std::string&>() != name)
            continue;
        auto url = asset.find("browser_download_url");
        if (url == asset.end() || !url->is_string())
            return std::nullopt;
        return url->get<std::string>();
    }
    return std::nullopt;
}

Result<ToolRelease> latest_release(const Tools& tools, const ReleaseSpec& spec) {
    net::Request request;
    request.url = tools.endpoints.api + std::string(spec.path);
    request.headers.push_back({"Accept", "application/vnd.github+json"});
    request.max_body = 16u << 20;
    auto answer = tools.http->perform(request);
    if (!answer) {
        // A failure while sending means the service was not reached; a later one means its answer
        // could not be read. The user gets a different text for each.
        if (answer.error().stage == net::Stage::Send)
            return std::unexpected(
                i18n::localize_with(i18n::msg::tools::no_github, answer.error().text));
        return std::unexpected(
            i18n::localize_with(i18n::msg::tools::github_unread, answer.error().text));
    }
    if (answer->head.status < 200 || answer->head.status > 299)
        return std::unexpected(i18n::localize_paren(i18n::msg::tools::github_status,
                                                    std::to_string(answer->head.status)));
    auto parsed = json::parse(answer->body, {.values = json::kOutsideValues});
    if (!parsed)
        return std::unexpected(
            i18n::localize_with(i18n::msg::tools::github_unread, parsed.error()));
    const nlohmann::json doc = std::move(*parsed);
    // On a const document, operator[] with a missing key is undefined, so contains has to come
    // first.
    if (!doc.is_object() || !doc.contains("tag_name") || !doc["tag_name"].is_string())
        return std::unexpected("release has no tag");
    if (!doc.contains("assets") || !doc["assets"].is_array())
        return std::unexpected("release has no assets");
    const auto& assets = doc["assets"];
    auto asset = release_asset_url(assets, spec.asset);
    if (!asset)
        return std::unexpected(std::string(spec.missing_text));
    if (!allowed_link(tools.endpoints, *asset))
        return std::unexpected("unexpected download host: " + *asset);
    // A missing checksum asset is no error at this point: the field stays empty and the caller
    // decides, as Deno's install does by refusing.
    auto checksum = release_asset_url(assets, spec.checksum_asset);
    // The checksum decides whether downloaded code runs: it comes from the same hosts.
    if (checksum && !allowed_link(tools.endpoints, *checksum))
        return std::unexpected("unexpected download host: " + *checksum);
    return ToolRelease{doc["tag_name"].get<std::string>(), *asset, checksum};
}

namespace {

// Hashes a body on its own thread while the transfer fills it, so the digest is ready just
// after the last byte instead of costing a second pass over the whole body.
class TrailingDigest {
  public:
    // The thread starts reading at base at once, so the memory must stay mapped at that address
    // until finish or the destructor has joined it.
    explicit TrailingDigest(const char* base) : base_(base), thread_([this] { run(); }) {}
    TrailingDigest(const TrailingDigest&) = delete;
    TrailingDigest& operator=(const TrailingDigest&) = delete;
    // An abandoned body is not hashed further.
    ~TrailingDigest() { close(0); }

    // The first `size` bytes are written. Handed on in large steps: a wake-up per piece of
    // the transfer would cost more than it saves.
    void publish(std::size_t size) {
        // With pieces of 600,000 bytes the first is held back and the second, at 1,200,000, is
        // announced. What remains below a step at the end is covered by finish. size must not
        // shrink between calls, or the unsigned difference wraps.
        if (size - handed_ < kStep)
            return;
        handed_ = size;
        // Release pairs with the acquire load in run: a thread that sees this size also sees the
        // bytes copied before it.
        published_.store(size, std::memory_order_release);
        published_.notify_one();
    }
    // The digest of the first `size` bytes, the whole body.
    std::string finish(std::size_t size) {
        // close joins the thread, so hex_ can then be read without a lock.
        close(size);
        return hex_;
    }

  private:
    // The end mark shares one atomic with the size, so the thread can't see the end together with
    // an outdated size. Body sizes stay far below this bit.
    static constexpr std::uint64_t kClosed = 1ull << 63;
    static constexpr std::size_t kStep = 1u << 20;

    void close(std::size_t size) {
        // After finish the thread is already joined, and the destructor's close does nothing.
        if (!thread_.joinable())
            return;
        published_.store(size | kClosed, std::memory_order_release);
        published_.notify_one();
        thread_.join();
    }

    // Works in pieces of at most kStep and reads published_ again after each, so an abandoned body
    // stops after the current piece. With 1,048,576 bytes done and finish(2,500,000), it hashes
    // 1,048,576 more, then 402,848, and only then acts on the end mark. close(0) makes size 0, so
    // nothing is left to hash and the loop ends.
    void run() {
        pthread_setname_np(pthread_self(), "quen-sha256");
        digest::Stream sum(digest::Kind::Sha256);
        std::uint64_t done = 0;
        for (;;) {
            std::uint64_t seen = published_.load(std::memory_order_acquire);
            std::uint64_t size = seen & ~kClosed;
            if (size > done) {
                auto piece = std::min<std::uint64_t>(size - done, kStep);
                sum.update(std::string_view(base_ + done, piece));
                done += piece;
                continue;
            }
            if (seen & kClosed)
                break;
            // Returns at once if the value has changed since it was loaded, so an announcement
            // made in between is not missed.
            published_.wait(seen, std::memory_order_acquire);
        }
        hex_ = sum.finish();
    }

    const char* base_;
    std::size_t handed_ = 0; // the writer's own
    std::atomic<std::uint64_t> published_{0};
    std::string hex_; // the thread's until it is joined
    // Declared last because members are initialised in this order: run must find the atomic and
    // the string already built.
    std::thread thread_;
};

std::string too_large_text() {
    return i18n::localize_with(i18n::msg::tools::download_failed,
                               fmt::format("the body is larger than {} bytes", kMaxToolBody));
}

} // namespace

std::string sha256_hex(std::string_view bytes) {
    return digest::hex(digest::Kind::Sha256, bytes);
}

// The whole capacity is mapped up front, so the body never moves while it grows; the digest thread
// reads through a plain pointer and depends on that.
Result<ToolBody> ToolBody::map(std::uint64_t capacity) {
    // Address space only: nothing is committed until written.
    void* base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return std::unexpected(errno_text(errno));
    return ToolBody(static_cast<char*>(base), static_cast<std::size_t>(capacity));
}

// The source is left with a null base, so only one object unmaps the memory. The address itself
// does not change.
ToolBody::ToolBody(ToolBody&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ToolBody& ToolBody::operator=(ToolBody&& other) noexcept {
    if (this != &other) {
        // Takes over the old mapping and unmaps it at the end of this block.
        ToolBody gone(std::move(*this));
        base_ = std::exchange(other.base_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

ToolBody::~ToolBody() {
    if (base_)
        ::munmap(base_, capacity_);
}

bool ToolBody::append(std::string_view data) {
    // Compares with the room left, which can't wrap because size_ never exceeds capacity_. A piece
    // that does not fit is refused whole.
    if (data.size() > capacity_ - size_)
        return false;
    std::memcpy(base_ + size_, data.data(), data.size());
    size_ += data.size();
    return true;
}

// The body arrives through the sink's two callbacks: the first judges the status and stated
// length, the second stores each piece, announces it to the digest and reports progress. A
// callback that returns false stops the transfer.
Result<Downloaded> download(const Tools& tools, const std::string& url, const Progress& progress) {
    auto mapped = ToolBody::map(kMaxToolBody);
    if (!mapped)
        return std::unexpected(
            i18n::localize_with(i18n::msg::tools::download_failed, mapped.error()));
    ToolBody body = std::move(*mapped);
    // Declared after body and so destroyed before it: on an early return the thread is joined
    // while the memory is still mapped.
    TrailingDigest digest(body.view().data());
    std::uint64_t total = 0;
    double reported = 0.0;
    // Holds the reason when a callback stops the transfer. It is looked at before outcome, which
    // would otherwise present our own refusal as a network failure.
    std::optional<std::string> refused;
    net::Request request;
    request.url = url;
    net::Sink sink{[&](const net::Head& head) {
                       if (head.status < 200 || head.status > 299) {
                           refused = i18n::localize_paren(i18n::msg::tools::download_failed,
                                                          std::to_string(head.status));
                           return false;
                       }
                       // The length is optional. Without it total stays 0, no progress is
                       // reported, and the limit is kept by append alone.
                       if (auto length = head.content_length()) {
                           if (*length > kMaxToolBody) {
                               refused = too_large_text();
                               return false;
                           }
                           total = *length;
                       }
                       return true;
                   },
                   [&](std::string_view data) {
                       if (!body.append(data)) {
                           refused = too_large_text();
                           return false;
                       }
                       digest.publish(body.size());
                       if (total > 0 && progress) {
                           double fraction =
                               static_cast<double>(body.size()) / static_cast<double>(total);
                           // Reports steps of at least 2 %: for 50,000,000 bytes, once 1,000,000
                           // more have come since the last report. The last report can therefore
                           // fall short of 1.0.
                           if (fraction - reported >= 0.02) {
                               reported = fraction;
                               progress(fraction);
                           }
                       }
                       return true;
                   }};
    auto http = tools.downloads ? tools.downloads : download_client();
    auto outcome = http->perform(request, sink);
    if (refused)
        return std::unexpected(*refused);
    if (!outcome) {
        if (outcome.error().stage == net::Stage::Send)
            return std::unexpected(
                i18n::localize_with(i18n::msg::tools::download_failed, outcome.error().text));
        return std::unexpected(
            i18n::localize_with(i18n::msg::tools::interrupted, outcome.error().text));
    }
    // The digest is finished before body is moved out, so the thread no longer reads it when
    // ownership passes on.
    std::string sha256 = digest.finish(body.size());
    return Downloaded{std::move(body), std::move(sha256)};
}

// For small text files: at most 1 MB, decoded by the charset of the content type when the header
// is there.
Result<std::string> fetch_text(const Tools& tools, const std::string& url) {
    net::Request request;
    request.url = url;
    request.max_body = 1u << 20;
    auto answer = tools.http->perform(request);
    if (!answer)
        return std::unexpected(answer.error().text);
    return encoding::decode_body(answer->body, answer->head.header("content-type")
                                                   ? std::optional<std::string>(std::string(
                                                         *answer->head.header("content-type")))
                                                   : std::nullopt);
}

std::string checksum_mismatch(std::string_view actual, std::string_view expected) {
    return fmt::format("{} ({} \u2260 {})", i18n::localize(i18n::msg::tools::mismatch), actual,
                       expected);
}

bool is_executable(std::string_view bytes, std::uint64_t minimum) {
    // The literal is in two parts because E is a hex digit: in one piece, the escape would swallow
    // it.
    return bytes.size() >= minimum && bytes.starts_with("\x7f"
                                                        "ELF");
}

// Fails only when the program can't be started or runs past the limit, which shows as an empty
// status. A non-zero exit code is passed on for the reader to judge, and an end by signal becomes
// -1.
Result<VersionOutput> run_version(const Tools& tools, const fs::path& exe,
                                  const i18n::LocalizedText& start_message) {
    auto run = process::run(process::SpawnSpec{exe, {"--version"}, {}, {}}, tools.version_limit,
                            kMaxVersionOutput);
    if (!run)
        return std::unexpected(i18n::localize_with(start_message, run.error()));
    if (!run->status)
        return std::unexpected(i18n::localize_with(
            start_message,
            fmt::format(
                "timed out after {} s",
                std::chrono::duration_cast<std::chrono::seconds>(tools.version_limit).count())));
    VersionOutput result;
    result.out = std::move(run->out);
    result.exit_code = run->status->exited ? run->status->code : -1;
    return result;
}

// Writes the bytes to the staged path, asks that file for its version and renames it over the
// target. A failure after the file is opened removes the staged file and leaves the target as it
// was.
Result<std::string> stage_and_replace(std::string_view bytes, const Staging& staging) {
    {
        // O_TRUNC clears what an interrupted run left behind, O_NOFOLLOW refuses a link at this
        // path, and O_CLOEXEC keeps the write descriptor out of programs started meanwhile.
        fd::Unique out(::open(staging.staged.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
        if (!out.valid())
            return std::unexpected(
                i18n::localize_with(i18n::msg::tools::not_saved, errno_text(errno)));
        if (auto short_by = net::short_of_space(out.get(), bytes.size(), staging.keep_free)) {
            qlog::warn(kLog, "tool install: {}", *short_by);
            out.reset();
            std::error_code ec;
            fs::remove(staging.staged, ec);
            return std::unexpected(
                i18n::localize_with(i18n::msg::tools::not_saved, errno_text(ENOSPC)));
        }
        // The mode given to open is cut by the umask and ignored for a file that already exists,
        // so it is set again here.
        if (!fd::write_all(out.get(), bytes) || ::fchmod(out.get(), 0755) != 0) {
            // Saved first: closing and removing the file may change errno.
            int e = errno;
            out.reset();
            std::error_code ec;
            fs::remove(staging.staged, ec);
            return std::unexpected(i18n::localize_with(i18n::msg::tools::not_saved, errno_text(e)));
        }
        // Closed here, before it runs: an open write descriptor makes the start fail.
    }
    // The trial run comes before the rename, so a build that does not start never replaces a
    // working one.
    auto version = staging.version(staging.staged);
    std::error_code ec;
    if (!version) {
        fs::remove(staging.staged, ec);
        return std::unexpected(version.error());
    }
    // rename swaps the file in one step: the target name shows either the old program or the
    // complete new one, and a running copy keeps the old file.
    if (::rename(staging.staged.c_str(), staging.target.c_str()) != 0) {
        int e = errno;
        fs::remove(staging.staged, ec);
        return std::unexpected(i18n::localize_with(*staging.replace_message, errno_text(e)));
    }
    return version;
}

// Null when there is no app, no player state, a held start or no engine; callers then have nothing
// to hook.
mpv::InstanceRef running_player(shell::App* app) {
    auto state = app ? app->state<player::PlayerState>() : nullptr;
    // A held start stays held: the engine's start hooks what is installed by then.
    if (!state || state->start_held())
        return nullptr;
    auto mpv = player::with_mpv(*state);
    return mpv ? std::move(*mpv) : nullptr;
}

// Deno's steps use this same event and pass their tool's name as the message. The message key is
// present even without a text, as null.
void emit_progress(shell::App* app, std::string_view stage, double progress,
                   std::optional<std::string> message) {
    if (!app)
        return;
    nlohmann::ordered_json payload;
    payload["stage"] = stage;
    payload["progress"] = progress;
    payload["message"] = message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json();
    app->emit("ytdlp-progress", payload);
}

// A folder that already exists is no error, so this can run before every install.
Result<void> make_tool_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            i18n::localize_with(i18n::msg::common::cant_create_folder, ec.message()));
    return {};
}

} // namespace ytdlp
