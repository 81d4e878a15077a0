/*
 * Keeps a Deno executable in the tools folder and tells the running player's yt-dlp where it is.
 * startup_branch reads the saved record and lets spawn_ensure queue deno_update, which hands over
 * to deno_install when no file is there and otherwise compares the record with the newest release.
 * Either way fetch_and_replace does the work: archive, checksum, extraction, trial run, rename,
 * then a new record. deno_install and deno_update hold deno_lock from their check to the end,
 * because they share one staged file name; install_latest takes no lock itself.
 */
#include "online/deno.hpp"

#include <future>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/rt.hpp"
#include "base/text.hpp"
#include "base/words.hpp"
#include "base/ziplib.hpp"
#include "i18n/messages.hpp"
#include "player/player.hpp"
#include "store/store.hpp"

namespace deno {
namespace {

using ytdlp::emit_progress;

bool is_hex(unsigned char c) {
    return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Download, checksum, extraction, checks and replace, with or without the "deno" events.
Result<std::string> fetch_and_replace(const Tools& tools, const ytdlp::ToolRelease& release,
                                      bool events) {
    if (auto made = ytdlp::make_tool_dir(tools.dir); !made)
        return std::unexpected(made.error());
    const std::string tag(kExe);
    if (events)
        emit_progress(tools.app, "download", 0.0, tag);
    ytdlp::Progress progress;
    // Left empty without events, which download takes as "report nothing".
    if (events)
        progress = [&](double f) { emit_progress(tools.app, "download", f, tag); };
    std::optional<ytdlp::Downloaded> archive;
    if (auto got = ytdlp::download(tools, release.asset_url, progress))
        archive = std::move(*got);
    else
        return std::unexpected(got.error());
    if (events)
        emit_progress(tools.app, "verify", 1.0, tag);
    // A release without a checksum file is refused here, not installed unchecked.
    if (!release.checksum_url)
        return std::unexpected(i18n::localize(i18n::msg::tools::no_checksum_file));
    auto text = ytdlp::fetch_text(tools, *release.checksum_url);
    if (!text)
        return std::unexpected(text.error());
    auto expected = parse_deno_checksum(*text);
    if (!expected)
        return std::unexpected(i18n::localize(i18n::msg::tools::no_checksum));
    if (archive->sha256 != *expected)
        return std::unexpected(ytdlp::checksum_mismatch(archive->sha256, *expected));
    // This job already runs on the blocking pool: the extraction runs here too.
    auto exe = extract_deno_exe(archive->bytes.view());
    // The executable is a copy of its own by now, so the archive's mapping is given back before
    // the new file is written and run.
    archive.reset();
    if (!exe)
        return std::unexpected(exe.error());
    if (!ytdlp::is_executable(*exe, kMinSize))
        return std::unexpected(i18n::localize(i18n::msg::tools::deno_invalid));
    // The staged file lies in the same folder as the target, so the rename stays within one file
    // system. The version comes from running the staged file, not from the release tag.
    ytdlp::Staging staging{tools.dir / kStaged, tools.dir / kExe,
                           &i18n::msg::tools::deno_no_replace,
                           [&](const fs::path& p) { return tool_version(tools, p); }};
    auto version = ytdlp::stage_and_replace(*exe, staging);
    if (!version)
        return version;
    // Written last: after a failure the old record stands, so the check is still due at the next
    // start.
    write_deno_meta(tools.dir, store::Meta{*version, tools.now()});
    return version;
}

} // namespace

// Not recursive: a function that holds it must not call deno_install or deno_update.
std::mutex& deno_lock() {
    static std::mutex lock;
    return lock;
}

ytdlp::ReleaseSpec release_spec() {
    return {"/repos/denoland/deno/releases/latest", kAsset, "release has no Linux build",
            fmt::format("{}.sha256sum", kAsset)};
}

// Finds the first run of exactly 64 hex digits, wherever it stands in the text. Other runs are
// skipped whole: the "de" of "deno" is a run of 2, and a run of 65 is not cut down to 64. Lowered
// because the caller compares digests as plain text.
std::optional<std::string> parse_deno_checksum(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_hex(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && is_hex(static_cast<unsigned char>(text[i])))
            ++i;
        if (i - start == 64)
            return text::ascii_lower(text.substr(start, 64));
    }
    return std::nullopt;
}

// Reads the first line only: "deno 2.1.4 (stable)" loses its first five characters, and the first
// word left is "2.1.4". Empty output, another program's name, a word over 31 bytes or a non-zero
// exit code all count as a broken Deno.
Result<std::string> read_version(const ytdlp::VersionOutput& output) {
    auto fail = [] { return std::unexpected(i18n::localize(i18n::msg::tools::deno_broken)); };
    std::string_view out = output.out;
    if (out.empty())
        return fail();
    // Without a newline find gives npos, and substr then takes the whole output.
    auto line = out.substr(0, out.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    line = text::trim(line);
    if (!line.starts_with("deno "))
        return fail();
    auto words = text::split_unicode_space(line.substr(5));
    if (words.empty() || words[0].size() > 31 || output.exit_code != 0)
        return fail();
    return std::string(words[0]);
}

Result<std::string> tool_version(const Tools& tools, const fs::path& exe) {
    auto ran = ytdlp::run_version(tools, exe, i18n::msg::tools::deno_cant_run);
    if (!ran)
        return std::unexpected(ran.error());
    return read_version(*ran);
}

// Unpacks the one entry into memory. Nothing touches the disk here, so a failure leaves no file
// behind.
Result<std::string> extract_deno_exe(std::string_view archive) {
    const auto loaded = ziplib::load();
    if (!loaded)
        return std::unexpected(i18n::localize_with(i18n::msg::tools::bad_archive, loaded.error()));
    const ziplib::Api& lib = **loaded;
    auto zip = ziplib::open_buffer(lib, archive);
    if (!zip)
        return std::unexpected(i18n::localize_with(i18n::msg::tools::bad_archive, zip.error()));
    zip_int64_t index = lib.zip_name_locate(zip->get(), std::string(kEntry).c_str(), 0);
    zip_stat_t st;
    lib.zip_stat_init(&st);
    // The sign is tested first: a missing entry gives a negative index, which the cast would turn
    // into a huge one.
    if (index < 0 || lib.zip_stat_index(zip->get(), static_cast<zip_uint64_t>(index), 0, &st) != 0)
        return std::unexpected(i18n::localize(i18n::msg::tools::no_entry));
    // The stated size is checked before anything is reserved; the real one while reading.
    const auto too_large = [] {
        return std::unexpected(
            i18n::localize_with(i18n::msg::tools::no_extract,
                                fmt::format("the entry is larger than {} bytes", kMaxEntry)));
    };
    // The size field means something only when its bit in valid is set; without it the limit rests
    // on the reading loop alone.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxEntry)
        return too_large();
    auto file = ziplib::open_entry(lib, zip->get(), static_cast<zip_uint64_t>(index));
    if (!file)
        return std::unexpected(i18n::localize_with(i18n::msg::tools::no_extract, file.error()));
    std::string bytes;
    if (st.valid & ZIP_STAT_SIZE)
        bytes.reserve(static_cast<std::size_t>(st.size));
    std::string buffer(1u << 16, '\0');
    for (;;) {
        zip_int64_t n = lib.zip_fread(file->get(), buffer.data(), buffer.size());
        if (n < 0)
            return std::unexpected(i18n::localize_with(i18n::msg::tools::no_extract,
                                                       lib.zip_file_strerror(file->get())));
        if (n == 0)
            break;
        // Tested before the append, so bytes never grows past the limit; an entry of exactly
        // kMaxEntry bytes still passes.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxEntry)
            return too_large();
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

// A failed write is ignored: the executable is already in place, and at worst a later check
// repeats work.
void write_deno_meta(const fs::path& dir, const store::Meta& meta) {
    (void)store::write_atomic(dir / "deno.json", store::meta_text(meta));
}

// "append" adds a single entry and keeps the options already set; a comma in the path does not
// split it.
void hook_deno(const mpv::MpvInstance& mpv, const fs::path& deno_path) {
    auto value = fmt::format("js-runtimes=deno:{}", deno_path.string());
    if (auto done = mpv::command(mpv, {"change-list", "ytdl-raw-options", "append", value}); !done)
        qlog::warn(kLog, "set yt-dlp js-runtimes failed: {}", done.error());
}

void hook_deno_into_ytdlp(shell::App* app, const fs::path& deno_path) {
    if (auto mpv = ytdlp::running_player(app))
        hook_deno(*mpv, deno_path);
}

Result<std::string> install_latest(const Tools& tools, bool events) {
    auto release = ytdlp::latest_release(tools, release_spec());
    if (!release)
        return std::unexpected(release.error());
    return fetch_and_replace(tools, *release, events);
}

// A file that is present but does not answer with a version is treated like a missing one and
// replaced. The lock covers this test too, so a second caller waits and then finds the finished
// install.
void deno_install(const Tools& tools) {
    std::lock_guard hold(deno_lock());
    const auto path = tools.dir / kExe;
    if (ytdlp::is_present(path) && tool_version(tools, path)) {
        hook_deno_into_ytdlp(tools.app, path);
        return;
    }
    auto version = install_latest(tools, true);
    if (!version) {
        qlog::warn(kLog, "Deno install failed (YouTube may fail): {}", version.error());
        return;
    }
    qlog::info(kLog, "Deno {} installed at {}", *version, path.string());
    hook_deno_into_ytdlp(tools.app, path);
}

void deno_update(const Tools& tools) {
    // Must come before the lock: deno_install takes the same mutex and would wait for itself. If
    // another job installs Deno in between, deno_install notices that under the lock and only
    // hooks it.
    if (!ytdlp::is_present(tools.dir / kExe))
        return deno_install(tools);
    std::lock_guard hold(deno_lock());
    auto meta = store::load_deno_meta(tools.dir);
    auto release = ytdlp::latest_release(tools, release_spec());
    if (!release) {
        qlog::warn(kLog, "Deno update check failed: {}", release.error());
        return;
    }
    // The record holds the version without a prefix, so tag "v2.1.4" is compared as "2.1.4".
    std::string_view tag = release->tag;
    while (tag.starts_with('v'))
        tag.remove_prefix(1);
    // Only the check time moves on, which puts off the next check without a download. Any
    // difference, not just a higher number, leads to a replacement.
    if (tag == meta.version) {
        meta.checkedAt = tools.now();
        write_deno_meta(tools.dir, meta);
        return;
    }
    // No new hook is needed: the path stays the same, so an option set earlier still names the
    // right file.
    auto version = fetch_and_replace(tools, *release, false);
    if (version)
        qlog::info(kLog, "Deno updated to {}", *version);
    else
        qlog::warn(kLog, "Deno update failed: {}", version.error());
}

// Tools is captured by value because the caller's object may be gone when the delay ends. The
// delayed step only passes the job to the blocking pool, where connected supplies the client, so a
// start that never gets this far builds none.
void spawn_ensure(const Tools& tools) {
    rt::after(tools.deno_delay,
              [tools] { rt::spawn_blocking([tools] { deno_update(ytdlp::connected(tools)); }); });
}

void startup_branch(const Tools& tools) {
    if (ytdlp::is_present(tools.dir / kExe) &&
        !ytdlp::needs_recheck(store::load_deno_meta(tools.dir), tools.now()))
        return;
    spawn_ensure(tools);
}

} // namespace deno
