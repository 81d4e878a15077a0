/*
 * Turns downloaded bytes into a UTF-8 subtitle file beside the media or in a fallback folder.
 * save_subtitle drives it: unpack removes one layer of gzip or zip, decode converts the text,
 * settle_extension picks the format, and the text must yield a cue before any name is tried.
 * try_write then claims a numbered name and fills it, and its outcome decides whether the loop
 * stops, takes the next number or moves to the next folder. Size limits hold while unpacking, so
 * an archive cannot grow past them in memory. Details of a failure go to the log, while the caller
 * gets a localised message.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/endings.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/ziplib.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "store/store.hpp"
#include "subsearch/subsearch.hpp"
#include "subtitles/files.hpp"
#include "subtitles/smi.hpp"
#include "subtitles/subcues.hpp"

namespace fs = std::filesystem;

namespace subsearch {
namespace {

// Chosen at compile time from the shared list of endings. "sami" is handled apart from it, in
// unzip and settle_extension.
constexpr auto SUBTITLE_EXTENSIONS = endings::select<endings::kSaved, endings::Kind::Subtitle>();

struct Fallback {
    std::string_view langs; // two-letter codes, each followed by a space
    encoding::Encoding encoding;
};
// fallback_encoding walks each row in steps of three characters, so each code needs exactly two
// letters and its space, the last one too. Languages in no row fall to Windows-1252.
constexpr auto FALLBACK_ENCODINGS = std::to_array<Fallback>({
    {"ko ", encoding::Encoding::EucKr},
    {"ja ", encoding::Encoding::ShiftJis},
    {"zh ", encoding::Encoding::Gb18030},
    {"zt ", encoding::Encoding::Big5},
    {"ru uk bg sr mk ", encoding::Encoding::Windows1251},
    {"pl cs sk hu ro hr sl ", encoding::Encoding::Windows1250},
    {"el ", encoding::Encoding::Windows1253},
    {"tr ", encoding::Encoding::Windows1254},
    {"he ", encoding::Encoding::Windows1255},
    {"ar fa ", encoding::Encoding::Windows1256},
    {"vi ", encoding::Encoding::Windows1258},
    {"th ", encoding::Encoding::Windows874},
});

// The longest name the save makes past the stem: ".{lang}.{n}.{ext}" and the write's ".tmp".
constexpr std::size_t kTempSuffix = 4;

// Must stay a single digit: save_subtitle reserves two bytes for the ".{n}" part of the name.
constexpr int kMaxTries = 9;

using Failure = std::string;

// entry_name is set only for a zip entry. unpack reads it as the sign that the bytes came from a
// zip, and settle_extension prefers it as the source of the extension.
struct Content {
    std::string bytes;
    std::optional<std::string> entry_name;
};

Failure cannot_open() {
    return cannot_open_text();
}

bool is_subtitle_extension(std::string_view ext) {
    return std::ranges::find(SUBTITLE_EXTENSIONS, ext) != SUBTITLE_EXTENSIONS.end();
}

// Decodes all members of the stream into one string of at most cap bytes. The cap counts across
// members, because out is not cleared between them.
Result<std::string> gunzip(std::string_view in, std::uint64_t cap) {
    z_stream z{};
    // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer instead of a
    // zlib one.
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return std::unexpected(std::string("inflateInit2 failed"));
    // Set only after a successful init, so every return below releases the inflate state.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    // zlib's input pointer is not const by default, but inflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string out;
    std::array<char, 65536> buffer{};
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = buffer.size();
        int rc = inflate(&z, Z_NO_FLUSH);
        std::size_t produced = buffer.size() - z.avail_out;
        // Tested before the append, so out never passes the cap, and at most one buffer of 64 KiB
        // is decoded in excess.
        if (out.size() + produced > cap)
            return std::unexpected(fmt::format("more than {} bytes decoded", cap));
        out.append(buffer.data(), produced);
        if (rc == Z_STREAM_END) {
            // A further member follows: gzip streams may be concatenated.
            if (z.avail_in >= 2 && z.next_in[0] == 0x1F && z.next_in[1] == 0x8B) {
                // The reset keeps next_in and avail_in, so decoding goes on at the next member's
                // header. Trailing bytes that do not start like a member are ignored.
                inflateReset(&z);
                continue;
            }
            return out;
        }
        // Each pass offers a fresh output buffer, so no progress with no input left means the
        // stream was cut short.
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            return std::unexpected(std::string("unexpected end of the gzip stream"));
        // zlib may leave msg null, hence the fixed text.
        if (rc != Z_OK)
            return std::unexpected(std::string(z.msg ? z.msg : "corrupt gzip stream"));
    }
}

struct Entry {
    zip_uint64_t index;
    std::string name;
};

// Splits at both slashes, since names inside a zip may have been written with either.
std::string_view last_component(std::string_view name) {
    auto sep = name.find_last_of("/\\");
    return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

// The component up to its last '.', whole when it is "..", has no '.' or only a first one.
std::string_view component_stem(std::string_view component) {
    if (component == "..")
        return component;
    auto dot = component.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? component : component.substr(0, dot);
}

// The list must not be empty, and the reference returned points into it. An entry whose name
// carries the wanted episode wins, whatever its extension. Otherwise the first that is not ".sub"
// is taken, so {"a.sub", "a.srt"} gives "a.srt"; with only ".sub" entries the first one is used.
const Entry& choose_entry(const std::vector<Entry>& entries, std::optional<std::uint32_t> episode) {
    if (episode) {
        for (const auto& e : entries)
            if (parse_name(component_stem(last_component(e.name))).episode == episode)
                return e;
    }
    for (const auto& e : entries)
        if (lower_extension(e.name) != "sub")
            return e;
    return entries.front();
}

Result<std::string> read_entry(const ziplib::Api& zip, zip_t* archive, const Entry& entry,
                               std::uint64_t cap) {
    zip_stat_t st;
    zip.zip_stat_init(&st);
    if (zip.zip_stat_index(archive, entry.index, 0, &st) != 0)
        return std::unexpected(std::string(zip.zip_strerror(archive)));
    // An early refusal that saves decoding when the archive admits to being too large. The valid
    // bit must be tested first, as size means nothing without it.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > cap)
        return std::unexpected(fmt::format("{} holds more than {} bytes", entry.name, cap));
    auto file = ziplib::open_entry(zip, archive, entry.index);
    if (!file)
        return std::unexpected(file.error());
    std::string out;
    std::array<char, 65536> buffer{};
    // Counted while reading: the stated size may lie.
    for (;;) {
        zip_int64_t n = zip.zip_fread(file->get(), buffer.data(), buffer.size());
        if (n < 0)
            return std::unexpected(std::string(zip.zip_file_strerror(file->get())));
        if (n == 0)
            return out;
        // n is known to be positive here, so the cast to unsigned keeps its value.
        if (out.size() + static_cast<std::uint64_t>(n) > cap)
            return std::unexpected(fmt::format("{} holds more than {} bytes", entry.name, cap));
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Opens the zip from memory, lists its usable subtitles, and reads only the one choose_entry
// picks.
Result<Content> unzip(std::string_view bytes, std::optional<std::uint32_t> episode,
                      const SaveLimits& limits) {
    const auto loaded = ziplib::load();
    if (!loaded) {
        qlog::warn(kLogTarget, "subtitle zip: {}", loaded.error());
        return std::unexpected(cannot_open());
    }
    const ziplib::Api& zip = **loaded;
    auto archive = ziplib::open_buffer(zip, bytes);
    if (!archive) {
        qlog::warn(kLogTarget, "subtitle zip: {}", archive.error());
        return std::unexpected(cannot_open());
    }
    zip_int64_t count = zip.zip_get_num_entries(archive->get(), 0);
    // The sign is tested before the cast, which would turn -1 into a huge count. The limit bounds
    // the loop below before any name is read.
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
        qlog::warn(kLogTarget, "subtitle zip: {} entries, more than {}", count, limits.max_entries);
        return std::unexpected(cannot_open());
    }
    std::vector<Entry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip.zip_get_name(archive->get(), index, ZIP_FL_ENC_GUESS);
        // An entry without a readable name is skipped, not treated as a failure of the whole
        // archive.
        if (!name)
            continue;
        std::string_view n = name;
        // A link's data is its target's name, not a subtitle.
        const auto kind = ziplib::entry_kind(zip, archive->get(), index, n);
        if (n.empty() || kind.folder || kind.link)
            continue;
        // "sami" is let in here because settle_extension later turns it into "smi".
        std::string ext = lower_extension(n);
        if (is_subtitle_extension(ext) || ext == "sami")
            entries.push_back({index, std::string(n)});
    }
    // The archive itself opened well, so the user is told that it holds no subtitle. This also
    // meets choose_entry's need for a list that is not empty.
    if (entries.empty())
        return std::unexpected(i18n::localize(i18n::msg::subsearch::no_subtitle_inside));
    // A reference into entries, so the vector must not change while chosen is in use.
    const Entry& chosen = choose_entry(entries, episode);
    auto data = read_entry(zip, archive->get(), chosen, limits.max_content);
    if (!data) {
        qlog::warn(kLogTarget, "subtitle zip entry: {}", data.error());
        return std::unexpected(cannot_open());
    }
    return Content{std::move(*data), std::string(last_component(chosen.name))};
}

// The starts of the archive formats a provider packs subtitles in.
constexpr auto kArchiveMagic = std::to_array<std::string_view>(
    {{"PK\x03\x04", 4}, "\x1F\x8B", "Rar!\x1A\x07", {"7z\xBC\xAF\x27\x1C", 6}});

// unpack applies this to what came out of an archive, to stop at one layer.
bool is_archive(std::string_view bytes) {
    return std::ranges::any_of(kArchiveMagic,
                               [&](std::string_view magic) { return bytes.starts_with(magic); });
}

// The leading bytes pick the branch, not the result's name or format. The content limit holds in
// all three: gunzip and read_entry count while decoding, and plain bytes are measured before they
// are copied.
Result<Content> unpack(std::string_view bytes, const SubResult& result, const SaveLimits& limits) {
    if (bytes.empty())
        return std::unexpected(cannot_open());
    Content content;
    if (bytes.starts_with("\x1F\x8B")) {
        auto out = gunzip(bytes, limits.max_content);
        if (!out) {
            qlog::warn(kLogTarget, "subtitle gzip: {}", out.error());
            return std::unexpected(cannot_open());
        }
        content.bytes = std::move(*out);
    } else if (bytes.starts_with(std::string_view("PK\x03\x04", 4))) {
        auto out = unzip(bytes, result.episode, limits);
        if (!out)
            return out;
        content = std::move(*out);
    } else {
        if (bytes.size() > limits.max_content) {
            qlog::warn(kLogTarget, "subtitle of {} bytes, more than {}", bytes.size(),
                       limits.max_content);
            return std::unexpected(cannot_open());
        }
        content.bytes = std::string(bytes);
    }
    // What came out of an archive is saved only when it is not an archive again.
    const bool unpacked = bytes.starts_with("\x1F\x8B") || content.entry_name;
    // A gzip that holds a zip is refused here, and so is an archive whose content is empty.
    if (content.bytes.empty() || (unpacked && is_archive(content.bytes)))
        return std::unexpected(cannot_open());
    return content;
}

// "uk" becomes the key "uk ", which matches at offset 3 of "ru uk bg sr mk " and gives
// Windows-1251. Codes of another length go straight to Windows-1252.
encoding::Encoding fallback_encoding(std::string_view lang) {
    if (lang.size() == 2) {
        std::string key = std::string(lang) + " ";
        for (const auto& row : FALLBACK_ENCODINGS)
            for (std::size_t i = 0; i + 3 <= row.langs.size(); i += 3)
                if (row.langs.substr(i, 3) == key)
                    return row.encoding;
    }
    return encoding::Encoding::Windows1252;
}

// Reads the provider's label, with "cp" and "windows-" treated alike: "CP949" gives EucKr, and
// "cp1251" is looked up as "windows-1251". An empty label gives none, which sends decode to the
// language's fallback.
std::optional<encoding::Encoding> labelled_encoding(std::string_view encoding_label) {
    std::string label = text::ascii_lower(text::trim(encoding_label));
    std::optional<std::string_view> rest;
    if (label.starts_with("cp"))
        rest = std::string_view(label).substr(2);
    else if (label.size() >= 8 && label.starts_with("windows-"))
        rest = std::string_view(label).substr(8);
    if (rest) {
        // These four code pages are mapped by hand to the East Asian encodings; other numbers are
        // looked up under their "windows-" name.
        if (*rest == "949")
            return encoding::Encoding::EucKr;
        if (*rest == "932")
            return encoding::Encoding::ShiftJis;
        if (*rest == "936")
            return encoding::Encoding::Gbk;
        if (*rest == "950")
            return encoding::Encoding::Big5;
        return encoding::for_label(fmt::format("windows-{}", *rest));
    }
    if (label.empty())
        return std::nullopt;
    return encoding::for_label(label);
}

std::string decode(std::string_view bytes, const SubResult& result) {
    bool marked = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") ||
                  bytes.starts_with("\xFE\xFF");
    // Korean text goes to the SMI decoder whatever the label says, as does text with a byte order
    // mark or valid UTF-8.
    if (marked || encoding::is_utf8(bytes) || result.lang == "ko")
        return smi::decode_text(bytes);
    auto named = labelled_encoding(result.encoding);
    // The bytes have already failed the UTF-8 test, so a label that claims UTF-8 is wrong and the
    // language decides instead.
    if (!named || *named == encoding::Encoding::Utf8)
        named = fallback_encoding(result.lang);
    return encoding::decode(*named, bytes);
}

// Looks only at the first 512 characters. The ASS and SAMI marks may stand anywhere in them, while
// "webvtt" must come first after blanks. Text with none of these is taken for SRT.
std::string sniff_extension(std::string_view text) {
    std::string head = text::ascii_lower(unicode::prefix_chars(text, 512));
    if (head.find("[script info]") != std::string::npos)
        return "ass";
    if (head.find("<sami") != std::string::npos)
        return "smi";
    if (text::trim(head).starts_with("webvtt"))
        return "vtt";
    return "srt";
}

std::string settle_extension(const Content& content, const SubResult& result,
                             std::string_view text) {
    // The zip entry's name describes the actual bytes, so it comes before the provider's format
    // and the release name. The "x." gives lower_extension a stem: "x.srt" yields "srt", while a
    // bare "srt" has no dot and ".srt" only a leading one.
    std::string source = content.entry_name       ? *content.entry_name
                         : !result.format.empty() ? "x." + result.format
                                                  : result.name;
    std::string ext = lower_extension(source);
    if (ext == "sami")
        return "smi";
    if (is_subtitle_extension(ext))
        return ext;
    // Reached for an unknown or missing extension, such as "txt".
    return sniff_extension(text);
}

// With stem "Movie", language "ko" and "srt", n = 1 gives "Movie.ko.srt" and n = 2 gives
// "Movie.ko.2.srt". An empty language leaves its part out.
std::string try_name(const std::string& stem, const std::string& lang, const std::string& ext,
                     int n) {
    std::string base = lang.empty() ? stem : stem + "." + lang;
    return n == 1 ? fmt::format("{}.{}", base, ext) : fmt::format("{}.{}.{}", base, n, ext);
}

// The file's bytes when it holds at most `limit` bytes; none otherwise. Links are not followed.
std::optional<std::string> read_existing(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting forever when the name belongs to a pipe.
    fd::Unique fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    auto bytes = fd::read_all(fd.get(), limit);
    return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

// Saved ends the search for a name, Taken asks for the next number, Refused gives up on the
// folder.
enum class TryOutcome { Saved, Taken, Refused };

// Reserves the name (a name that exists is never replaced), then writes over the reservation.
// The reservation is made 0666 so that the kernel gives it the user's umask, and the write
// keeps that mode.
TryOutcome try_write(const fs::path& path, std::string_view bytes, std::string& last_error) {
    // O_EXCL makes the test and the creation one step, so two saves at once cannot both claim the
    // name.
    fd::Unique fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        // Copied at once, because later calls may change errno.
        int error = errno;
        if (error == EEXIST) {
            // A file with the very same bytes counts as saved, so fetching a subtitle twice makes
            // no numbered copy. The limit is the new size: a longer file cannot be equal.
            auto existing = read_existing(path, bytes.size());
            return existing && *existing == bytes ? TryOutcome::Saved : TryOutcome::Taken;
        }
        last_error = store::os_error_text(error);
    } else {
        // The descriptor only served to claim the name; the write below works by path.
        fd.reset();
        // When this fails the reservation is unlinked, so no empty file is left under the
        // subtitle's name.
        auto written = store::write_user_file_plain(path, bytes, {.create_folders = false});
        if (written)
            return TryOutcome::Saved;
        ::unlink(path.c_str());
        last_error = written.error();
    }
    qlog::info(kLogTarget, "cannot write {}: {}", path.string(), last_error);
    return TryOutcome::Refused;
}

} // namespace

// Keeps ASCII letters and digits, lower-cased, up to eight: "zh-CN" gives "zhcn". Dots and slashes
// drop out, so a language or extension from outside cannot alter the path.
std::string name_token(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (out.size() == 8)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
        else if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<fs::path> save_subtitle(std::string_view bytes, const SubResult& result,
                               std::string_view media, bool beside_media,
                               const fs::path& fallback_folder, const SaveLimits& limits) {
    auto content = unpack(bytes, result, limits);
    if (!content)
        return std::unexpected(content.error());
    std::string text = decode(content->bytes, result);
    std::string ext = name_token(settle_extension(*content, result, text));
    // A view into text, which must therefore live until the last write. The byte order marks are
    // dropped from the view, so the file starts with its content.
    std::string_view body = text;
    while (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    // A body no subtitle reader finds a cue in is not a subtitle, whatever it was named.
    if (subcues::parse_subtitle_text(body, ext, 0).empty()) {
        qlog::warn(kLogTarget, "downloaded subtitle ({}) holds no cue", ext);
        return std::unexpected(cannot_open());
    }

    std::string lang = name_token(result.lang);
    // Bytes to keep free after the stem. For "ko" and "srt": 3 for ".ko", 2 for ".2", 4 for ".srt"
    // and 4 for ".tmp", 13 in all. The stem is fitted once, so every numbered try shares it.
    std::size_t rest = (lang.empty() ? 0 : lang.size() + 1) + 2 + ext.size() + 1 + kTempSuffix;
    std::string stem = subcues::fitted_stem(subcues::media_base_name(media), rest);

    std::vector<fs::path> folders;
    // The media's folder comes first, but only when the caller allows it and the media is a local
    // file; the fallback folder is always last.
    if (auto path = subcues::file_url_to_path(media); path && beside_media) {
        fs::path parent = fs::path(*path).parent_path();
        if (!parent.empty())
            folders.push_back(parent);
    }
    folders.push_back(fallback_folder);

    std::string last_error;
    for (std::size_t f = 0; f < folders.size(); ++f) {
        // Only the fallback folder is created. A failure is not handled here, since the open in
        // try_write then fails and supplies the error text.
        if (f + 1 == folders.size()) {
            std::error_code ec;
            fs::create_directories(folders[f], ec);
        }
        for (int n = 1; n <= kMaxTries; ++n) {
            fs::path target = folders[f] / try_name(stem, lang, ext, n);
            auto outcome = try_write(target, body, last_error);
            if (outcome == TryOutcome::Saved)
                return target;
            // Another number would meet the same obstacle in this folder, so the next folder is
            // tried.
            if (outcome == TryOutcome::Refused)
                break;
        }
    }
    return std::unexpected(
        i18n::localize_with(i18n::msg::common::cant_save_subtitle_file, last_error));
}

} // namespace subsearch
