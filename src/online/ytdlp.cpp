/*
 * Installs, updates and reports on yt-dlp in the tool folder, and points the engine's online-video
 * hook at it. Installing and updating take the same path: ask for the latest release, download it
 * into memory, check its form and checksum, run it under a staged name, rename it over the target,
 * then write the version record. Ensuring and updating hold one mutex from start to end, while the
 * status query merely probes it. The engine is given the path of a link to the checker, not of
 * yt-dlp itself. At startup a missing yt-dlp is left missing, and a due update check runs later as
 * a background job.
 */
#include "online/ytdlp.hpp"
#include "commands/bodies.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "base/words.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/messages.hpp"
#include "online/deno.hpp"
#include "platform/install.hpp"
#include "player/player.hpp"
#include "store/store.hpp"

namespace ytdlp {
namespace {

// Takes either letter case, since the caller lowers the digest afterwards. The unsigned char
// parameter keeps bytes above 127 from turning negative.
bool is_hex_digest(std::string_view word) {
    return word.size() == 64 && std::ranges::all_of(word, [](unsigned char c) {
               return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Everything of an install after the release is known: download, checks, replace.
Result<std::string> fetch_and_replace(const Tools& tools, const ToolRelease& release, bool events) {
    if (auto made = make_tool_dir(tools.dir); !made)
        return std::unexpected(made.error());
    if (events)
        emit_progress(tools.app, "download", 0.0, std::nullopt);
    // Stays an empty function without events, so a background update sends no progress to the
    // page.
    Progress progress;
    if (events)
        progress = [&](double f) { emit_progress(tools.app, "download", f, std::nullopt); };
    auto body = download(tools, release.asset_url, progress);
    if (!body)
        return std::unexpected(body.error());
    if (events)
        emit_progress(tools.app, "verify", 1.0, std::nullopt);
    // Needs only the bytes already in memory, so a wrong file is turned down before the checksum
    // list is fetched.
    if (!is_executable(body->bytes.view(), kMinSize))
        return std::unexpected(i18n::localize(i18n::msg::tools::ytdlp_invalid));
    // Downloaded code runs only after its checksum matched.
    if (!release.checksum_url)
        return std::unexpected(i18n::localize(i18n::msg::tools::no_checksum_file));
    auto list = fetch_text(tools, *release.checksum_url);
    if (!list)
        return std::unexpected(list.error());
    auto expected = ytdlp_expected_sha256(*list);
    if (!expected)
        return std::unexpected(i18n::localize(i18n::msg::tools::not_listed));
    // A plain comparison is enough because both sides are lower-case hex: the download's by its
    // contract, the list's through ascii_lower.
    if (body->sha256 != *expected)
        return std::unexpected(checksum_mismatch(body->sha256, *expected));
    Staging staging{tools.dir / kStaged, tools.dir / kExe, &i18n::msg::tools::ytdlp_no_replace,
                    [&](const fs::path& p) { return tool_version(tools, p); }};
    auto version = stage_and_replace(body->bytes.view(), staging);
    if (!version)
        return version;
    // Reached only after the replace succeeded, so a failed update keeps the old version and check
    // time on record. The version stored is what the new file printed, not the release tag;
    // ytdlp_update later compares the next tag with it.
    write_ytdlp_meta(tools.dir, store::Meta{*version, tools.now()});
    return version;
}

// The caller must hold ytdlp_lock. The hook is set only once the new file is in place, and the
// outcome of the Deno install does not change this reply.
Result<nlohmann::ordered_json> install(const Tools& tools) {
    emit_progress(tools.app, "check", 0.0, std::nullopt);
    auto release = latest_release(tools, release_spec());
    if (!release)
        return std::unexpected(release.error());
    auto version = fetch_and_replace(tools, *release, true);
    if (!version)
        return std::unexpected(version.error());
    const auto exe = tools.dir / kExe;
    qlog::info(kLog, "yt-dlp {} installed at {}", *version, exe.string());
    hook_ytdlp_into_mpv(tools.app, tools.dir, tools.checker);
    deno::deno_install(tools);
    emit_progress(tools.app, "ready", 1.0, *version);
    // Busy is passed as false because the work is done although the lock is still held; probing a
    // std::mutex from the thread that owns it would be undefined.
    return ytdlp_status_record(tools.dir, false);
}

} // namespace

std::mutex& ytdlp_lock() {
    static std::mutex lock;
    return lock;
}

ReleaseSpec release_spec() {
    return {"/repos/yt-dlp/yt-dlp/releases/latest", kAsset, "release has no yt-dlp_linux",
            "SHA2-256SUMS"};
}

// Reads lines of a digest, white space and a file name, and gives the first usable one for kAsset.
// Lines with fewer than two words, another name or a malformed digest are passed over, so a later
// good line still counts.
std::optional<std::string> ytdlp_expected_sha256(std::string_view list) {
    while (!list.empty()) {
        auto end = list.find('\n');
        auto line = list.substr(0, end);
        // The last line may lack a newline. Adding 1 to npos would wrap to 0 and hand back the
        // same text for ever, so that case empties the list instead.
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        auto words = text::split_unicode_space(line);
        if (words.size() < 2)
            continue;
        auto name = words[1];
        // Checksum tools put a star before the name of a file read in binary mode, so "*name" has
        // to match as "name".
        while (name.starts_with('*'))
            name.remove_prefix(1);
        if (name != kAsset || !is_hex_digest(words[0]))
            continue;
        return text::ascii_lower(words[0]);
    }
    return std::nullopt;
}

// A version of 63 bytes passes and one of 64 fails. The trimmed text is a view into the output,
// hence the copy returned.
Result<std::string> read_version(const VersionOutput& output) {
    auto trimmed = text::trim(output.out);
    if (output.exit_code != 0 || trimmed.empty() || trimmed.size() > 63)
        return std::unexpected(i18n::localize(i18n::msg::tools::ytdlp_broken));
    return std::string(trimmed);
}

Result<std::string> tool_version(const Tools& tools, const fs::path& exe) {
    auto ran = run_version(tools, exe, i18n::msg::tools::ytdlp_cant_run);
    if (!ran)
        return std::unexpected(ran.error());
    return read_version(*ran);
}

nlohmann::ordered_json ytdlp_status_record(const fs::path& dir, bool busy) {
    auto meta = store::load_ytdlp_meta(dir);
    const auto exe = dir / kExe;
    bool installed = is_present(exe);
    nlohmann::ordered_json out;
    out["installed"] = installed;
    // A default-made JSON value is null. A version left in the record after the file has gone is
    // therefore reported as null, while checkedAt is given whether or not the tool is there.
    out["version"] = installed && !meta.version.empty() ? nlohmann::ordered_json(meta.version)
                                                        : nlohmann::ordered_json();
    out["path"] = installed ? nlohmann::ordered_json(exe.string()) : nlohmann::ordered_json();
    out["checkedAt"] =
        meta.checkedAt > 0 ? nlohmann::ordered_json(meta.checkedAt) : nlohmann::ordered_json();
    out["busy"] = busy;
    return out;
}

nlohmann::ordered_json ytdlp_status(const Tools& tools) {
    // A failed try_lock means an ensure or update is under way. The lock is given back at once, so
    // the answer is a snapshot, and the calling thread must not hold the lock already.
    bool busy = !ytdlp_lock().try_lock();
    if (!busy)
        ytdlp_lock().unlock();
    return ytdlp_status_record(tools.dir, busy);
}

Result<nlohmann::ordered_json> ytdlp_ensure(const Tools& tools) {
    std::lock_guard hold(ytdlp_lock());
    const auto exe = tools.dir / kExe;
    // Being there is not enough: a file that fails its version command is installed anew. When it
    // runs, no release query for yt-dlp is made.
    if (is_present(exe) && tool_version(tools, exe)) {
        hook_ytdlp_into_mpv(tools.app, tools.dir, tools.checker);
        deno::deno_install(tools);
        return ytdlp_status_record(tools.dir, false);
    }
    auto installed = install(tools);
    if (!installed) {
        qlog::warn(kLog, "yt-dlp install failed: {}", installed.error());
        emit_progress(tools.app, "error", 0.0, installed.error());
    }
    return installed;
}

void ytdlp_update(const Tools& tools) {
    std::lock_guard hold(ytdlp_lock());
    auto meta = store::load_ytdlp_meta(tools.dir);
    auto release = latest_release(tools, release_spec());
    // Leaves checkedAt untouched, so a failed query does not count as a check and the next start
    // finds it just as due.
    if (!release) {
        qlog::warn(kLog, "yt-dlp update check failed: {}", release.error());
        return;
    }
    if (release->tag == meta.version) {
        meta.checkedAt = tools.now();
        write_ytdlp_meta(tools.dir, meta);
        return;
    }
    qlog::info(kLog, "yt-dlp update {} -> {}", meta.version, release->tag);
    auto version = fetch_and_replace(tools, *release, false);
    if (version)
        qlog::info(kLog, "yt-dlp updated to {}", *version);
    else
        qlog::warn(kLog, "yt-dlp update failed: {}", version.error());
}

// Both lambdas hold their own copy of the tools, as the caller's may be gone when the delay ends.
// The HTTP client is made inside the job.
void spawn_update_check(const Tools& tools) {
    // The wait is a timer; the work, network and files, one blocking-pool job.
    rt::after(tools.ytdlp_delay,
              [tools] { rt::spawn_blocking([tools] { ytdlp_update(connected(tools)); }); });
}

void hook_ytdlp_into_mpv(shell::App* app, const fs::path& dir, const fs::path& checker) {
    if (auto mpv = running_player(app))
        hook_ytdlp(*mpv, dir, checker);
}

std::optional<fs::path> installed_checker() {
    const auto exe = install::executable_path();
    if (!exe)
        return std::nullopt;
    const auto folder = exe->parent_path();
    // For a program in /usr/bin this tries /usr/bin first, then /usr/lib/quen.
    for (const auto& candidate :
         {folder / kChecker, folder.parent_path() / "lib" / "quen" / kChecker}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

namespace {

// The link in the tool folder that the hook runs; made anew when it names another checker.
Result<fs::path> link_checker(const fs::path& dir, const fs::path& checker) {
    if (auto made = make_tool_dir(dir); !made)
        return std::unexpected(made.error());
    const auto link = dir / kCheckerLink;
    std::error_code ec;
    // Reading fails when the name is absent or is no link, so the error is tested beside the path.
    // The comparison is of the stored target text, not of the files behind it.
    if (fs::read_symlink(link, ec) == checker && !ec)
        return link;
    // Removes the link itself, not what it points to. An error here needs no test: a name still
    // taken makes create_symlink fail, and that call sets the error code afresh.
    fs::remove(link, ec);
    fs::create_symlink(checker, link, ec);
    if (ec)
        return std::unexpected(ec.message());
    return link;
}

} // namespace

void hook_ytdlp(const mpv::MpvInstance& mpv, const fs::path& dir, const fs::path& checker) {
    // With no checker the hook is pointed at a link that is not there: what yt-dlp answers
    // never reaches the engine unchecked.
    if (checker.empty())
        qlog::warn(kLog, "no {} beside the program: online video is off", kChecker);
    else if (auto linked = link_checker(dir, checker); !linked)
        qlog::warn(kLog, "cannot link {}: {}", kChecker, linked.error());
    auto path = (dir / kCheckerLink).string();
    // mpv's hook reads ytdl_path as a list split at ':'.
    if (path.find(':') != std::string::npos) {
        qlog::warn(kLog, "set ytdl_path failed: the path {} holds ':'", path);
        path = "/nonexistent";
    }
    // Appending sets this one key and keeps the other script options. A failure is logged and the
    // format below is still set.
    if (auto done = mpv::command(
            mpv, {"change-list", "script-opts", "append", "ytdl_hook-ytdl_path=" + path});
        !done)
        qlog::warn(kLog, "set ytdl_path failed: {}", done.error());
    if (auto done = mpv::set_property(mpv, "ytdl-format", std::string(kFormat)); !done)
        qlog::warn(kLog, "set ytdl-format failed: {}", done.error());
}

void startup(const Tools& tools) {
    if (!is_present(tools.dir / kExe))
        return;
    // Comes before the age test, so Deno's startup work does not depend on yt-dlp's check being
    // due.
    deno::startup_branch(tools);
    if (needs_recheck(store::load_ytdlp_meta(tools.dir), tools.now()))
        spawn_update_check(tools);
}

void startup(shell::App& app) {
    // The client comes with a task that runs: a start with nothing due loads no libcurl.
    startup(tools_for(app, false));
}

void hook_into_engine(const mpv::MpvInstance& mpv, const fs::path& dir, const fs::path& checker) {
    // Always: a yt-dlp on PATH, which the hook would otherwise run itself, answers through it too.
    hook_ytdlp(mpv, dir, checker);
    if (const auto deno_path = dir / deno::kExe; is_present(deno_path))
        deno::hook_deno(mpv, deno_path);
}

lib::Reply ytdlp_status_body(lib::Args& args) {
    // Only the folder: the status never reaches the network.
    Tools tools;
    // The folder is the one field ytdlp_status reads; the clock and clients stay unset, so these
    // tools must not be passed to an install or update.
    tools.dir = store::data_dir(args.app()) / "bin";
    return ytdlp_status(tools);
}

lib::Reply ytdlp_ensure_body(lib::Args& args) {
    return ytdlp_ensure(tools_for(args.app()));
}

} // namespace ytdlp
