// The clip export command and its worker: source check, numbering, output names and the
// order of runs with their fall-backs.
#include "clip/clip.hpp"
#include "commands/bodies.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "player/player.hpp"

namespace clip {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLog = "clip";

constexpr std::size_t kNameMax = 255; // bytes of one file name

// Export ids, 1, 2, 3, … for the exports that pass the source check.
std::atomic<std::uint64_t> g_next_export_id{1};

// The longest prefix of `s` within `limit` bytes that does not split a UTF-8 sequence.
std::string cut_at_boundary(const std::string& s, std::size_t limit) {
    if (s.size() <= limit)
        return s;
    // s[n] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character, so it moves back to that character's lead byte. Two Hangul syllables (6 bytes)
    // cut at 4 give n = 3, one whole syllable.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

enum class Reserve { Made, Taken, Failed };

// The engine writes into the reservation and keeps its mode: made 0666, it gets the user's
// umask (or the folder's default ACL) like any file the user makes.
Reserve try_reserve(const fs::path& path, int& error) {
    // O_EXCL makes the test for a free name and the creation one step, so two exports running at
    // once can't both get it. A symbolic link at the name, even a dangling one, counts as taken.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        return Reserve::Made;
    }
    // Read at once, before another call can change errno. It is set only when no file was made.
    error = errno;
    return error == EEXIST ? Reserve::Taken : Reserve::Failed;
}

// A reservation that nothing was written into is not left behind.
void drop_if_empty(const fs::path& path) {
    struct stat st {};
    // lstat looks at the name itself, not at a link's target. Only an empty regular file goes: a
    // run that failed after writing some bytes leaves its file in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(path.c_str());
}

using Outcome = std::expected<ExportOutput, std::string>;

// The common end of the export functions: pairs a good run with its path and encoder, or clears an
// unused reservation and passes the run's error on.
Outcome finish(Result run, const fs::path& output, std::string encoder) {
    if (!run) {
        drop_if_empty(output);
        return std::unexpected(run.error());
    }
    return ExportOutput{output, std::move(encoder)};
}

Outcome export_mp4(const mpv::ApiRef& api, const ExportInput& in, double lo, double hi,
                   ClipProgressReporter& reporter) {
    const auto choice = choose_encoders(encoder_list(api));
    auto output = reserve_output(in.source, "mp4");
    if (!output)
        return std::unexpected(output.error());
    // The video options come from the same row as the encoder, since each encoder has its own
    // option names. faststart puts the file's index in front of its data, so playback can begin
    // before the whole file is read.
    mpv::Options options{
        {"of", "mp4"},         {"ovc", choice.video}, {"ovcopts", choice.video_options},
        {"oac", choice.audio}, {"oacopts", "b=192k"}, {"ofopts", "movflags=+faststart"}};
    return finish(encode(api, in.source, *output, std::move(options), lo, hi, reporter), *output,
                  choice.video);
}

// Tries the palette graph first and the plain one after any failure. Both runs write into the same
// reservation, so the GIF keeps its number, and both share the reporter, so the bar doesn't fall
// back when the second begins.
Outcome export_gif(const mpv::ApiRef& api, const ExportInput& in, double lo, double hi,
                   ClipProgressReporter& reporter) {
    auto output = reserve_output(in.source, "gif");
    if (!output)
        return std::unexpected(output.error());
    auto run = encode(api, in.source, *output, gif_options(palette_graph(hi)), lo, hi, reporter,
                      kPaletteReadShare);
    if (!run) {
        qlog::warn(kLog, "palette gif failed ({}); retrying without palettegen", run.error());
        // Without a reading share: the bar of this run follows "time-pos" alone.
        run = encode(api, in.source, *output, gif_options(kPlainGraph), lo, hi, reporter);
    }
    return finish(std::move(run), *output, "gif");
}

// Copies into the container chosen for the source, then once more into Matroska if that fails. The
// name is reserved again because the ending changes, so the number in it may change too.
Outcome export_copy(const mpv::ApiRef& api, const ExportInput& in, double lo, double hi,
                    ClipProgressReporter& reporter) {
    const std::string ext = copy_extension(in.source);
    auto output = reserve_output(in.source, ext);
    if (!output)
        return std::unexpected(output.error());
    auto run = copy_range(api, in.source, *output, lo, hi, reporter);
    // A failed mkv run is final, as the fall-back would only repeat it.
    if (run || ext == "mkv")
        return finish(std::move(run), *output, "copy");
    qlog::warn(kLog, "clip copy to .{} failed ({}); retrying as .mkv", ext, run.error());
    std::error_code ec;
    // finish() would spare a file with bytes in it, so the failed attempt is removed here whatever
    // its size.
    fs::remove(*output, ec); // our own reservation and what the failed run left in it
    auto second = reserve_output(in.source, "mkv");
    if (!second)
        return std::unexpected(second.error());
    return finish(copy_range(api, in.source, *second, lo, hi, reporter), *second, "copy");
}

} // namespace

// The text the page sends and receives; mode_name gives the form used in the log. With no default
// label, a compiler that checks switches can point out a mode added later.
std::string_view mode_text(ClipMode mode) {
    switch (mode) {
    case ClipMode::Mp4:
        return "mp4";
    case ClipMode::Gif:
        return "gif";
    case ClipMode::Copy:
        break;
    }
    return "copy";
}

std::string_view mode_name(ClipMode mode) {
    switch (mode) {
    case ClipMode::Mp4:
        return "Mp4";
    case ClipMode::Gif:
        return "Gif";
    case ClipMode::Copy:
        break;
    }
    return "Copy";
}

std::optional<ClipMode> parse_mode(std::string_view text) {
    // Searching through mode_text keeps the two functions inverse. The match is exact: "MP4" gives
    // none.
    for (auto mode : {ClipMode::Copy, ClipMode::Mp4, ClipMode::Gif})
        if (mode_text(mode) == text)
            return mode;
    return std::nullopt;
}

nlohmann::ordered_json progress_payload(std::uint64_t id, ClipMode mode, double progress, bool done,
                                        const std::optional<std::string>& path,
                                        const std::optional<std::string>& error) {
    // ordered_json keeps the order of insertion, so the order of these assignments is the order of
    // the keys.
    nlohmann::ordered_json p;
    p["id"] = id;
    p["mode"] = mode_text(mode);
    p["progress"] = progress;
    p["done"] = done;
    // File names may hold any bytes and the JSON library throws on text that isn't UTF-8 when it
    // writes it out, so path and error pass through valid_utf8. Both keys are always present, null
    // when there is nothing to tell.
    p["path"] = path ? nlohmann::ordered_json(mpv::valid_utf8(*path)) : nullptr;
    p["error"] = error ? nlohmann::ordered_json(mpv::valid_utf8(*error)) : nullptr;
    return p;
}

void emit_progress(shell::App& app, const nlohmann::ordered_json& payload) {
    app.emit("clip-progress", payload); // a failed delivery changes nothing
}

std::expected<fs::path, std::string> reserve_output(const fs::path& source, std::string_view ext,
                                                    unsigned tries) {
    const fs::path folder = source.parent_path();
    // A path that ends in "/" has no file name, and its export is called "clip".
    const std::string stem = source.has_filename() ? source.stem().string() : "clip";
    auto candidate = [&](const std::string& suffix) {
        // Only the stem is shortened, so number and ending survive. " (클립 1).mp4" takes 15 bytes,
        // which leaves 240 for the stem. The suffix must stay within 255 bytes, since the
        // subtraction is unsigned.
        return folder / (cut_at_boundary(stem, kNameMax - suffix.size()) + suffix);
    };
    auto failed = [](int error) { return std::unexpected(not_created_text(std::strerror(error))); };
    int error = 0;
    for (unsigned k = 1; k <= tries; ++k) {
        const auto path = candidate(fmt::format(" (클립 {}).{}", k, ext));
        // A taken name leads to the next number: beside "a (클립 1).gif" the next GIF of "a.mkv"
        // becomes "a (클립 2).gif".
        const auto made = try_reserve(path, error);
        if (made == Reserve::Made)
            return path;
        // Any other error, such as a folder that can't be written to, ends the search with the
        // system's reason instead of trying the remaining numbers.
        if (made == Reserve::Failed)
            return failed(error);
    }
    const auto path = candidate(fmt::format(" (클립).{}", ext));
    switch (try_reserve(path, error)) {
    case Reserve::Made:
        return path;
    case Reserve::Taken:
        return std::unexpected(not_created_text()); // never replace a file already there
    case Reserve::Failed:
        break;
    }
    return failed(error);
}

std::expected<std::pair<double, double>, std::string> checked_range(double start, double end,
                                                                    ClipMode mode) {
    // Must come first: with a NaN the length test below would be false and let the range through.
    if (!std::isfinite(start) || !std::isfinite(end))
        return std::unexpected(i18n::localize(i18n::msg::clip::invalid_range));
    // The ends may come in either order, and a start before the file is moved to 0: (10, 4) gives
    // [4, 10] and (-3, 5) gives [0, 5]. With both ends negative hi stays below lo, which the
    // length test turns away.
    const double lo = std::max(std::min(start, end), 0.0);
    double hi = std::max(start, end);
    if (hi - lo < 0.2)
        return std::unexpected(i18n::localize(i18n::msg::clip::too_short));
    // Cut after the length test, from the start of the range: 40 to 70 becomes 40 to 55.
    if (mode == ClipMode::Gif)
        hi = std::min(hi, lo + 15);
    return std::pair{lo, hi};
}

// Finds the library, checks the range, then picks the run by mode. No output name is reserved
// before both checks have passed, so their failures leave no file behind.
std::expected<ExportOutput, std::string> run_export(const ExportInput& input) {
    auto api = mpv::find_mpv_library(input.library_dirs);
    if (!api)
        return std::unexpected(api.error());
    const auto range = checked_range(input.start, input.end, input.mode);
    if (!range)
        return std::unexpected(range.error());
    const auto [lo, hi] = *range;
    // The last report is set one second back, so the first one passes the 150 ms gap at once.
    ClipProgressReporter reporter{input.on_progress, Clock::now() - std::chrono::seconds(1)};
    switch (input.mode) {
    case ClipMode::Mp4:
        return export_mp4(*api, input, lo, hi, reporter);
    case ClipMode::Gif:
        return export_gif(*api, input, lo, hi, reporter);
    case ClipMode::Copy:
        break;
    }
    // A copy of a stream without an index started at a keyframe other than the one before the
    // start, ran past the end and cut its sound shorter than its picture: it is cut precisely.
    if (unindexed(input.source))
        return export_mp4(*api, input, lo, hi, reporter);
    return export_copy(*api, input, lo, hi, reporter);
}

std::expected<fs::path, std::string> local_source(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    fs::path path;
    if (trimmed.starts_with("file:///"))
        path = std::string(trimmed.substr(7)); // keeps the leading "/"; escapes stay
    else if (trimmed.find("://") != std::string_view::npos)
        return std::unexpected(i18n::localize(i18n::msg::clip::not_local));
    else
        path = std::string(trimmed);
    // A regular file only: a FIFO or a device would hold a run until its deadline.
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(i18n::localize(i18n::msg::clip::not_local));
    return path;
}

// Sends a first event at 0, events from the run, and one closing event with done set, which
// carries either the path or the error. The same outcome is also the return value.
std::expected<nlohmann::ordered_json, std::string> clip_export(shell::App& app,
                                                               std::string_view path, double start,
                                                               double end, ClipMode mode,
                                                               std::vector<fs::path> library_dirs) {
    auto source = local_source(path);
    if (!source)
        return std::unexpected(source.error());
    // Taken after the source check, so a refused source uses up no number and sends no event.
    const std::uint64_t id = g_next_export_id.fetch_add(1);
    const auto started = Clock::now();
    emit_progress(app, progress_payload(id, mode, 0, false, std::nullopt, std::nullopt));

    // The callback holds the app by reference; that works because run_export finishes on this
    // thread before the function returns.
    ExportInput input{
        std::move(library_dirs), *source, start, end, id, mode, [&app, id, mode](double fraction) {
            emit_progress(app,
                          progress_payload(id, mode, fraction, false, std::nullopt, std::nullopt));
        }};
    std::expected<ExportOutput, std::string> result;
    // An exception becomes an ordinary error here, so the page still gets its closing event and
    // doesn't wait on an export that has ended.
    try {
        result = run_export(input);
    } catch (...) {
        result = std::unexpected(
            fmt::format("clip worker panicked: {}", diag::panic_message(std::current_exception())));
    }

    if (!result) {
        qlog::warn(kLog, "clip {} failed: {}", mode_name(mode), result.error());
        // The closing event of a failure goes back to 0, however far the bar had come.
        emit_progress(app, progress_payload(id, mode, 0, true, std::nullopt, result.error()));
        return std::unexpected(result.error());
    }
    std::error_code ec;
    auto size = fs::file_size(result->path, ec);
    // The file is already written; a size that can't be read is answered as 0 and doesn't turn the
    // export into a failure.
    if (ec)
        size = 0;
    const auto ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    const std::string out = result->path.string();
    qlog::info(kLog, "clip {} {} ({} B) in {} ms via {}", mode_name(mode), mpv::valid_utf8(out),
               size, ms, result->encoder);
    // The only place that sends 1: the runs stop at kRunCeiling.
    emit_progress(app, progress_payload(id, mode, 1, true, out, std::nullopt));
    nlohmann::ordered_json answer;
    answer["id"] = id;
    answer["path"] = mpv::valid_utf8(out);
    answer["size"] = static_cast<std::uint64_t>(size);
    answer["mode"] = mode_text(mode);
    answer["elapsedMs"] = static_cast<std::uint64_t>(ms);
    answer["encoder"] = result->encoder;
    return answer;
}

lib::Reply clip_export_body(lib::Args& a) {
    // parse_mode gives none for a text outside the three modes, and Copy then takes its place.
    const auto mode = parse_mode(a.str("mode")).value_or(ClipMode::Copy); // checked by row
    return clip_export(a.app(), a.path("path"), a.number("start"), a.number("end"), mode,
                       player::mpv_library_dirs());
}

} // namespace clip
