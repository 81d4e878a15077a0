#include "music/tags.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "music/cached_file.hpp"
#include "music/ogg.hpp"

namespace music::tags {

const Item* Tag::first(Key key) const {
    for (const Item& item : items)
        if (item.key == key)
            return &item;
    return nullptr;
}

namespace {

std::string utf8(const TagLib::String& s) {
    std::string out = s.to8Bit(true);
    return unicode::is_valid_utf8(out) ? out : unicode::to_valid_utf8(out);
}

std::string bytes(const TagLib::ByteVector& v) {
    return std::string(v.data(), v.size());
}

// The number part of "3/12" (or "3" followed by U+0000), and the total after the separator.
void add_counted(Tag& tag, Key number, Key total, const std::string& text) {
    auto cut = text.find_first_of(std::string_view("/\0", 2));
    tag.items.push_back({number, text.substr(0, cut)});
    if (cut != std::string::npos && text[cut] == '/')
        tag.items.push_back({total, text.substr(cut + 1)});
}

// Track and disc numbers written as "3/12" are split everywhere, not only in ID3v2.
void add_item(Tag& tag, Key key, std::string text) {
    if (key == Key::TrackNumber)
        add_counted(tag, Key::TrackNumber, Key::TrackTotal, text);
    else if (key == Key::DiscNumber)
        add_counted(tag, Key::DiscNumber, Key::DiscTotal, text);
    else
        tag.items.push_back({key, std::move(text)});
}

// ---- ID3v2: frame id -> key ------------------------------------------------------------

struct FrameKey {
    std::string_view id;
    Key key;
};
// TRCK and TPOS are split into number and total; TYER reaches us as TDRC.
constexpr auto kId3v2Keys = std::to_array<FrameKey>({
    {"TIT2", Key::Title},
    {"TPE1", Key::TrackArtist},
    {"TALB", Key::AlbumTitle},
    {"TPE2", Key::AlbumArtist},
    {"TCON", Key::Genre},
    {"TDRC", Key::RecordingDate},
    {"TDRL", Key::ReleaseDate},
    {"TDOR", Key::OriginalReleaseDate},
});

template <std::size_t N, class K>
std::optional<Key> find_key(const std::array<K, N>& table, std::string_view id) {
    for (const auto& entry : table)
        if (entry.id == id)
            return entry.key;
    return std::nullopt;
}

// ID3v2 genres may be ID3v1 numbers: "13", "(13)", or "(13)" before a refinement of its own.
std::string id3v2_genre(std::string text) {
    std::string_view rest = text;
    const bool bracketed = rest.starts_with('(');
    if (bracketed)
        rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    if (digits == 0)
        return text;
    std::string_view after = rest.substr(digits);
    if (bracketed) {
        if (!after.starts_with(')'))
            return text;
        after.remove_prefix(1);
        if (!after.empty())
            return std::string(after);
    } else if (!after.empty()) {
        return text;
    }
    TagLib::String name = TagLib::ID3v1::genre(std::stoi(std::string(rest.substr(0, digits))));
    return name.isEmpty() ? text : utf8(name);
}

Tag read_id3v2(TagLib::ID3v2::Tag& id3, bool pictures) {
    Tag tag{TagKind::Id3v2, {}, {}};
    for (TagLib::ID3v2::Frame* frame : id3.frameList()) {
        std::string id = bytes(frame->frameID());
        if (id == "APIC") {
            auto* apic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
            if (pictures && apic)
                tag.pictures.push_back({static_cast<int>(apic->type()), bytes(apic->picture())});
            continue;
        }
        if (id == "USLT") {
            if (auto* uslt = dynamic_cast<TagLib::ID3v2::UnsynchronizedLyricsFrame*>(frame))
                tag.items.push_back({Key::Lyrics, utf8(uslt->text())});
            continue;
        }
        auto* textframe = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frame);
        if (!textframe || id == "TXXX")
            continue;
        TagLib::StringList fields = textframe->fieldList();
        std::string first = fields.isEmpty() ? std::string() : utf8(fields.front());
        if (id == "TRCK")
            add_counted(tag, Key::TrackNumber, Key::TrackTotal, first);
        else if (id == "TPOS")
            add_counted(tag, Key::DiscNumber, Key::DiscTotal, first);
        else if (auto key = find_key(kId3v2Keys, id))
            tag.items.push_back(
                {*key, *key == Key::Genre ? id3v2_genre(std::move(first)) : std::move(first)});
    }
    return tag;
}

Tag read_id3v1(TagLib::ID3v1::Tag& id3) {
    Tag tag{TagKind::Id3v1, {}, {}};
    auto add = [&](Key key, const TagLib::String& value) {
        if (!value.isEmpty())
            tag.items.push_back({key, utf8(value)});
    };
    add(Key::Title, id3.title());
    add(Key::TrackArtist, id3.artist());
    add(Key::AlbumTitle, id3.album());
    if (id3.year() > 0)
        tag.items.push_back({Key::Year, std::to_string(id3.year())});
    add(Key::Genre, id3.genre());
    if (id3.track() > 0)
        tag.items.push_back({Key::TrackNumber, std::to_string(id3.track())});
    return tag;
}

// ---- APE: item key (upper-cased) -> key --------------------------------------------

constexpr auto kApeKeys = std::to_array<FrameKey>({
    {"TITLE", Key::Title},
    {"ARTIST", Key::TrackArtist},
    {"ALBUM", Key::AlbumTitle},
    {"ALBUM ARTIST", Key::AlbumArtist},
    {"ALBUMARTIST", Key::AlbumArtist},
    {"GENRE", Key::Genre},
    {"YEAR", Key::Year},
    {"RECORDDATE", Key::RecordingDate},
    {"DATE", Key::RecordingDate},
    {"LYRICS", Key::Lyrics},
});

Tag read_ape(TagLib::APE::Tag& ape, bool pictures) {
    Tag tag{TagKind::Ape, {}, {}};
    for (const auto& [name, item] : ape.itemListMap()) {
        std::string key = utf8(name);
        for (char& c : key)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        bool is_text = item.type() == TagLib::APE::Item::Text;
        if (key == "COVER ART (FRONT)" || key == "COVER ART (BACK)") {
            if (!pictures || item.type() != TagLib::APE::Item::Binary)
                continue;
            // The picture follows a NUL-terminated file name.
            TagLib::ByteVector data = item.binaryData();
            int nul = data.find('\0');
            std::string picture = nul < 0 ? std::string() : bytes(data.mid(nul + 1));
            tag.pictures.push_back({key == "COVER ART (FRONT)" ? 3 : 4, std::move(picture)});
            continue;
        }
        std::optional<std::string> value;
        if (is_text && !item.values().isEmpty())
            value = utf8(item.values().front());
        if (key == "TRACK" && value)
            add_counted(tag, Key::TrackNumber, Key::TrackTotal, *value);
        else if (key == "DISC" && value)
            add_counted(tag, Key::DiscNumber, Key::DiscTotal, *value);
        else if (key == "TRACK")
            tag.items.push_back({Key::TrackNumber, std::nullopt});
        else if (key == "DISC")
            tag.items.push_back({Key::DiscNumber, std::nullopt});
        else if (auto k = find_key(kApeKeys, key))
            tag.items.push_back({*k, std::move(value)});
    }
    return tag;
}

// ---- Vorbis comments ------------------------------------------------------------------

constexpr auto kXiphKeys = std::to_array<FrameKey>({
    {"TITLE", Key::Title},
    {"ARTIST", Key::TrackArtist},
    {"ALBUM", Key::AlbumTitle},
    {"ALBUMARTIST", Key::AlbumArtist},
    {"ALBUM ARTIST", Key::AlbumArtist},
    {"ALBUM_ARTIST", Key::AlbumArtist},
    {"GENRE", Key::Genre},
    {"TRACKNUMBER", Key::TrackNumber},
    {"TRACKTOTAL", Key::TrackTotal},
    {"DISCNUMBER", Key::DiscNumber},
    {"DISCTOTAL", Key::DiscTotal},
    {"YEAR", Key::Year},
    {"DATE", Key::RecordingDate},
    {"RELEASEDATE", Key::ReleaseDate},
    {"ORIGINALDATE", Key::OriginalReleaseDate},
    {"LYRICS", Key::Lyrics},
});

void add_flac_pictures(Tag& tag, const TagLib::List<TagLib::FLAC::Picture*>& list) {
    for (const TagLib::FLAC::Picture* p : list)
        tag.pictures.push_back({static_cast<int>(p->type()), bytes(p->data())});
}

Tag read_xiph(TagLib::Ogg::XiphComment* xiph, bool pictures) {
    Tag tag{TagKind::VorbisComments, {}, {}};
    if (!xiph)
        return tag;
    for (const auto& [name, values] : xiph->fieldListMap()) {
        auto key = find_key(kXiphKeys, utf8(name));
        if (!key || values.isEmpty())
            continue;
        add_item(tag, *key, utf8(values.front()));
    }
    if (pictures)
        add_flac_pictures(tag, xiph->pictureList());
    return tag;
}

// ---- MP4 items ------------------------------------------------------------------------

constexpr auto kMp4Keys = std::to_array<FrameKey>({
    {"\xA9nam", Key::Title},
    {"\xA9"
     "ART",
     Key::TrackArtist},
    {"\xA9"
     "alb",
     Key::AlbumTitle},
    {"aART", Key::AlbumArtist},
    {"\xA9gen", Key::Genre},
    {"\xA9"
     "day",
     Key::RecordingDate},
    {"\xA9lyr", Key::Lyrics},
});

Tag read_mp4(const TagLib::MP4::Tag& mp4, bool pictures) {
    Tag tag{TagKind::Mp4, {}, {}};
    for (const auto& [name, item] : mp4.itemMap()) {
        std::string key = name.to8Bit(false); // atom names are Latin-1
        if (key == "covr") {
            if (!pictures)
                continue;
            for (const TagLib::MP4::CoverArt& art : item.toCoverArtList())
                tag.pictures.push_back({0, bytes(art.data())});
        } else if (key == "trkn" || key == "disk") {
            auto [number, total] = item.toIntPair();
            bool track = key == "trkn";
            tag.items.push_back(
                {track ? Key::TrackNumber : Key::DiscNumber, std::to_string(number)});
            if (total > 0)
                tag.items.push_back(
                    {track ? Key::TrackTotal : Key::DiscTotal, std::to_string(total)});
        } else if (auto k = find_key(kMp4Keys, key)) {
            TagLib::StringList list = item.toStringList();
            tag.items.push_back(
                {*k, list.isEmpty() ? std::nullopt : std::optional(utf8(list.front()))});
        }
    }
    return tag;
}

// ---- RIFF INFO ------------------------------------------------------------------------

constexpr auto kInfoKeys = std::to_array<FrameKey>({
    {"INAM", Key::Title},
    {"IART", Key::TrackArtist},
    {"IPRD", Key::AlbumTitle},
    {"IGNR", Key::Genre},
    {"ICRD", Key::RecordingDate},
    {"ITRK", Key::TrackNumber},
    {"IPRT", Key::TrackNumber},
});

Tag read_info(const TagLib::RIFF::Info::Tag& info) {
    Tag tag{TagKind::RiffInfo, {}, {}};
    for (const auto& [id, value] : info.fieldListMap())
        if (auto key = find_key(kInfoKeys, bytes(id)))
            add_item(tag, *key, utf8(value));
    return tag;
}

// ---- File kinds -----------------------------------------------------------------------

// The tags of an MPEG-like file (MPEG audio, ADTS): ID3v2, then APE, then ID3v1.
void mpeg_tags(TagLib::MPEG::File& f, bool pictures, Track& out) {
    out.primary = TagKind::Id3v2;
    if (f.hasID3v2Tag())
        out.tags.push_back(read_id3v2(*f.ID3v2Tag(), pictures));
    if (f.hasAPETag())
        out.tags.push_back(read_ape(*f.APETag(), pictures));
    if (f.hasID3v1Tag())
        out.tags.push_back(read_id3v1(*f.ID3v1Tag()));
}

bool is_ogg_audio(TagLib::File* file) {
    return dynamic_cast<TagLib::Ogg::Vorbis::File*>(file) ||
           dynamic_cast<TagLib::Ogg::Opus::File*>(file) ||
           dynamic_cast<TagLib::Ogg::Speex::File*>(file);
}

// Fills `out` from a file of one of the accepted kinds; false for any other kind.
bool collect(TagLib::File* file, bool pictures, Track& out) {
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        mpeg_tags(*f, pictures, out);
    } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        out.primary = TagKind::Id3v2;
        if (f->hasID3v2Tag())
            out.tags.push_back(read_id3v2(*f->ID3v2Tag(), pictures));
        if (f->hasInfoTag())
            out.tags.push_back(read_info(*f->InfoTag()));
    } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        out.primary = TagKind::Id3v2;
        if (f->hasID3v2Tag())
            out.tags.push_back(read_id3v2(*f->tag(), pictures));
    } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
        out.primary = TagKind::Mp4;
        if (f->hasMP4Tag())
            out.tags.push_back(read_mp4(*f->tag(), pictures));
    } else if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        out.primary = TagKind::VorbisComments;
        // The picture blocks travel with the Vorbis comment.
        Tag comments = read_xiph(f->hasXiphComment() ? f->xiphComment() : nullptr, false);
        if (pictures)
            add_flac_pictures(comments, f->pictureList());
        if (f->hasXiphComment() || !comments.pictures.empty())
            out.tags.push_back(std::move(comments));
        if (f->hasID3v2Tag())
            out.tags.push_back(read_id3v2(*f->ID3v2Tag(), pictures));
        if (f->hasID3v1Tag())
            out.tags.push_back(read_id3v1(*f->ID3v1Tag()));
    } else if (is_ogg_audio(file)) {
        out.primary = TagKind::VorbisComments;
        out.tags.push_back(
            read_xiph(dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag()), pictures));
    } else if (auto* f = dynamic_cast<TagLib::APE::File*>(file)) {
        out.primary = TagKind::Ape;
        if (f->hasAPETag())
            out.tags.push_back(read_ape(*f->APETag(), pictures));
        if (f->hasID3v1Tag())
            out.tags.push_back(read_id3v1(*f->ID3v1Tag()));
    } else if (auto* f = dynamic_cast<TagLib::MPC::File*>(file)) {
        out.primary = TagKind::Ape;
        if (f->hasAPETag())
            out.tags.push_back(read_ape(*f->APETag(), pictures));
        if (f->hasID3v1Tag())
            out.tags.push_back(read_id3v1(*f->ID3v1Tag()));
    } else if (auto* f = dynamic_cast<TagLib::WavPack::File*>(file)) {
        out.primary = TagKind::Ape;
        if (f->hasAPETag())
            out.tags.push_back(read_ape(*f->APETag(), pictures));
        if (f->hasID3v1Tag())
            out.tags.push_back(read_id3v1(*f->ID3v1Tag()));
    } else {
        return false; // ASF/WMA, TrueAudio, Ogg FLAC, tracker modules…
    }
    return true;
}

// ---- ADTS -----------------------------------------------------------------------------

constexpr std::array<std::uint32_t, 13> kAdtsRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};

struct AdtsHeader {
    std::uint32_t length = 0;
    std::uint32_t blocks = 0;
    std::uint32_t rate = 0;
};

std::optional<AdtsHeader> adts_header(std::string_view b) {
    if (b.size() < 7)
        return std::nullopt;
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
    // Sync word, layer 0 (which MPEG audio never uses).
    if (at(0) != 0xFF || (at(1) & 0xF6) != 0xF0)
        return std::nullopt;
    std::uint32_t index = (at(2) >> 2) & 0x0F;
    if (index >= kAdtsRates.size())
        return std::nullopt;
    AdtsHeader h;
    h.length = ((at(3) & 0x03u) << 11) | (static_cast<std::uint32_t>(at(4)) << 3) | (at(5) >> 5);
    h.blocks = (at(6) & 0x03u) + 1;
    h.rate = kAdtsRates[index];
    if (h.length < 7)
        return std::nullopt;
    return h;
}

// Up to `n` bytes at `offset`.
std::string read_at(int fd, std::uint64_t offset, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Seconds as whole milliseconds, within what a track can hold.
std::int64_t whole_ms(double seconds) {
    constexpr double kMax = 1e15; // some 31,000 years
    return static_cast<std::int64_t>(std::llround(std::clamp(seconds * 1000, 0.0, kMax)));
}

// Bytes of a file read through a sliding buffer.
class FileWindow {
  public:
    explicit FileWindow(int fd) : fd_(fd) {}
    // At least `n` bytes from `offset` when the file has them.
    std::string_view at(std::uint64_t offset, std::size_t n) {
        if (offset < start_ || offset + n > start_ + buffer_.size()) {
            buffer_.resize(kChunk);
            ssize_t got = ::pread(fd_, buffer_.data(), kChunk, static_cast<off_t>(offset));
            buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            start_ = offset;
        }
        std::string_view all(buffer_);
        return all.substr(static_cast<std::size_t>(offset - start_));
    }

  private:
    static constexpr std::size_t kChunk = 256 * 1024;
    int fd_;
    std::uint64_t start_ = 0;
    std::string buffer_;
};

// Where the audio starts: after an ID3v2 tag at the front.
std::uint64_t skip_id3v2(std::string_view head) {
    if (head.size() < 10 || head.substr(0, 3) != "ID3")
        return 0;
    std::uint64_t size = 0;
    for (int i = 6; i < 10; ++i)
        size = (size << 7) | (static_cast<std::uint8_t>(head[i]) & 0x7F);
    bool footer = (static_cast<std::uint8_t>(head[5]) & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

constexpr std::size_t kJunkLimit = 1024;

// The offset of the first ADTS frame (after an ID3v2 tag and up to 1,024 bytes of junk).
std::optional<std::uint64_t> find_adts(FileWindow& window) {
    std::uint64_t start = skip_id3v2(window.at(0, 10));
    std::string_view head = window.at(start, kJunkLimit + 7);
    for (std::size_t i = 0; i + 7 <= head.size() && i <= kJunkLimit; ++i) {
        auto h = adts_header(head.substr(i));
        if (!h)
            continue;
        // The next frame must follow where this one says it ends, unless the file ends.
        std::string_view next = window.at(start + i + h->length, 7);
        if (next.empty() || adts_header(next))
            return start + i;
    }
    return std::nullopt;
}

template <class Window> AdtsLength count_frames(Window& window, std::uint64_t offset) {
    AdtsLength total;
    for (;;) {
        auto h = adts_header(window.at(offset, 7));
        if (!h)
            break;
        if (total.rate == 0)
            total.rate = h->rate;
        total.samples += std::uint64_t{h->blocks} * 1024;
        offset += h->length;
    }
    return total;
}

std::int64_t length_ms(const AdtsLength& length) {
    if (length.rate == 0)
        return 0;
    return static_cast<std::int64_t>(length.samples * 1000 / length.rate);
}

// A TagLib file that parses nothing itself: the tag classes read from it at given offsets.
class PlainFile final : public TagLib::File {
  public:
    explicit PlainFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

bool bytes_at(TagLib::File& file, long offset, TagLib::File::Position from,
              const TagLib::ByteVector& expected) {
    file.seek(offset, from);
    return file.readBlock(expected.size()) == expected;
}

// The tags of raw AAC where TagLib's MPEG reader looks for them: an ID3v2 tag at the front,
// an ID3v1 tag in the last 128 bytes, an APE tag ending before it (or at the end). The MPEG
// reader is not used: without MPEG frames it searches the whole file a byte at a time.
void adts_tags(CachedFile& stream, bool pictures, Track& out) {
    out.primary = TagKind::Id3v2;
    PlainFile file(&stream);
    const long size = file.length();
    if (bytes_at(file, 0, TagLib::File::Beginning, TagLib::ID3v2::Header::fileIdentifier())) {
        TagLib::ID3v2::Tag id3(&file, 0);
        out.tags.push_back(read_id3v2(id3, pictures));
    }
    long id3v1 = -1;
    if (size >= 128 &&
        bytes_at(file, -128, TagLib::File::End, TagLib::ID3v1::Tag::fileIdentifier()))
        id3v1 = size - 128;
    const long ape_footer = (id3v1 >= 0 ? id3v1 : size) - 32;
    if (ape_footer >= 0 &&
        bytes_at(file, ape_footer, TagLib::File::Beginning, TagLib::APE::Tag::fileIdentifier())) {
        TagLib::APE::Tag ape(&file, ape_footer);
        out.tags.push_back(read_ape(ape, pictures));
    }
    if (id3v1 >= 0) {
        TagLib::ID3v1::Tag id3(&file, id3v1);
        out.tags.push_back(read_id3v1(id3));
    }
}

// A raw AAC file: its ID3v2/APE/ID3v1 tags, its duration counted.
Track read_adts(CachedFile& stream, std::uint64_t offset, FileWindow& window, bool pictures) {
    Track track;
    track.duration_ms = length_ms(count_frames(window, offset));
    adts_tags(stream, pictures, track);
    return track;
}

bool has_aac_extension(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return false;
    return text::iequals_ascii(path.substr(dot + 1), "aac");
}

std::optional<Track> try_adts(CachedFile& stream, bool pictures) {
    FileWindow window(stream.fd());
    auto offset = find_adts(window);
    if (!offset)
        return std::nullopt;
    return read_adts(stream, *offset, window, pictures);
}

} // namespace

std::optional<AdtsLength> count_adts(std::string_view data) {
    struct Memory {
        std::string_view all;
        std::string_view at(std::uint64_t offset, std::size_t) const {
            return offset >= all.size() ? std::string_view() : all.substr(offset);
        }
    } memory{data};
    if (!adts_header(data))
        return std::nullopt;
    return count_frames(memory, 0);
}

// The boxes TagLib's MP4 reader descends into, and how far it nests them. It follows them with
// one call per level, so a file that nests deeper is not given to it.
constexpr auto kMp4Containers = std::to_array<std::string_view>(
    {"moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd"});
constexpr auto kMetaChildren =
    std::to_array<std::string_view>({"hdlr", "ilst", "mhdr", "ctry", "lang"});
constexpr std::size_t kMp4Depth = 64;

std::uint64_t be_number(std::string_view bytes) {
    std::uint64_t v = 0;
    for (char c : bytes)
        v = v << 8 | static_cast<unsigned char>(c);
    return v;
}

// Walks the boxes as TagLib does, without recursion: each container's children follow its
// header (after 4 bytes of a full "meta", 8 of "stsd") while they start inside it.
bool mp4_nesting_within_reach(FileWindow& window, std::uint64_t size) {
    std::vector<std::uint64_t> ends; // of the open containers, innermost last
    std::uint64_t pos = 0;
    for (;;) {
        while (!ends.empty() && pos >= ends.back())
            ends.pop_back();
        if (ends.empty() && pos >= size)
            return true;
        auto head = window.at(pos, 16);
        if (head.size() < 8)
            return true; // TagLib stops reading here
        std::uint64_t length = be_number(head.substr(0, 4));
        std::uint64_t header = 8;
        if (length == 0) {
            length = size - pos;
        } else if (length == 1) {
            if (head.size() < 16)
                return true;
            length = be_number(head.substr(8, 8));
            header = 16;
        }
        if (length < 8 || length > size - pos)
            return true;
        std::string_view name = head.substr(4, 4);
        if (std::find(kMp4Containers.begin(), kMp4Containers.end(), name) == kMp4Containers.end()) {
            pos += length;
            continue;
        }
        if (ends.size() + 1 > kMp4Depth)
            return false;
        ends.push_back(pos + length);
        pos += header;
        if (name == "stsd") {
            pos += 8;
        } else if (name == "meta") {
            auto next = window.at(pos, 8);
            bool full = next.size() < 8 || std::find(kMetaChildren.begin(), kMetaChildren.end(),
                                                     next.substr(4, 4)) == kMetaChildren.end();
            pos += full ? 4 : 0;
        }
    }
}

// Chapter frames hold frames, nested as deep as a file likes, and TagLib reads them with one
// call per level. No chapter is used: they are skipped unread, so no file can exhaust the stack.
// TagLib keeps the frame header's class protected; its type is taken from the hook itself.
template <class M> struct HookArgument;
template <class C, class A> struct HookArgument<bool (C::*)(A) const> { using type = A; };
struct FrameHook : TagLib::ID3v2::FrameFactory {
    using Header = HookArgument<decltype(&FrameHook::updateFrame)>::type;
};

class ChapterlessFrames final : public FrameHook {
  protected:
    bool updateFrame(Header header) const override {
        const auto id = header->frameID();
        if (id == "CHAP" || id == "CTOC")
            return false;
        return FrameFactory::updateFrame(header);
    }
};

ChapterlessFrames& chapterless() {
    static ChapterlessFrames frames; // holds nothing but its vtable
    return frames;
}

std::uint64_t le_number(std::string_view bytes) {
    std::uint64_t v = 0;
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it)
        v = v << 8 | static_cast<unsigned char>(*it);
    return v;
}

// ---- ID3v2 frames without data ----------------------------------------------------------

bool is_frame_id(std::string_view id) {
    return id.size() == 4 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

std::uint32_t syncsafe_number(std::string_view bytes) {
    std::uint32_t v = 0;
    for (char c : bytes)
        v = v << 7 | (static_cast<unsigned char>(c) & 0x7F);
    return v;
}

// A frame's data length as TagLib reads it: v2.4 sizes are syncsafe unless a byte says they
// are not, or unless only the plain reading reaches a next frame (iTunes writes such tags).
template <class IdAt> std::uint64_t frame_length(int major, std::string_view header, IdAt id_at) {
    const std::string_view size = header.substr(4, 4);
    const std::uint64_t plain = be_number(size);
    if (major == 3 || std::any_of(size.begin(), size.end(), [](char c) { return c & 0x80; }))
        return plain;
    const std::uint64_t safe = syncsafe_number(size);
    if (safe > 127 && !is_frame_id(id_at(safe + 10)) && is_frame_id(id_at(plain + 10)))
        return plain;
    return safe;
}

// TagLib ends an ID3v2 tag at its first frame without data, and every frame after it is lost.
// Such frames are hidden from it: the frames after the first one are moved up over them and
// padding fills the rest of the tag. A tag this walk cannot follow is left as it is.
void hide_empty_frames(CachedFile& stream, std::uint64_t tag_offset) {
    // TagLib's RIFF reader starts where the stream stands.
    struct KeepPosition {
        CachedFile& stream;
        long at;
        ~KeepPosition() { stream.seek(at); }
    } keep{stream, stream.tell()};
    auto read = [&](std::uint64_t at, std::size_t n) {
        stream.seek(static_cast<long>(at));
        return bytes(stream.readBlock(static_cast<unsigned long>(n)));
    };
    const std::string header = read(tag_offset, 10);
    if (header.size() < 10 || !header.starts_with("ID3"))
        return;
    const int major = header[3];
    // Unsynchronised tags and extended headers are rare; those are left to TagLib.
    if ((major != 3 && major != 4) || (static_cast<unsigned char>(header[5]) & 0xC0) != 0)
        return;
    const std::uint64_t start = tag_offset + 10;
    const std::uint64_t end = start + syncsafe_number(std::string_view(header).substr(6, 4));
    if (end > static_cast<std::uint64_t>(stream.length()))
        return;
    std::optional<std::uint64_t> first_empty;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> moved; // frames after it, [from, to)
    for (std::uint64_t pos = start; pos + 10 <= end;) {
        const std::string frame = read(pos, 10);
        if (frame.size() < 10 || frame[0] == '\0')
            break; // padding
        if (!is_frame_id(frame.substr(0, 4)))
            return;
        const std::uint64_t length =
            frame_length(major, frame, [&](std::uint64_t offset) { return read(pos + offset, 4); });
        const bool length_indicator = major == 4 && (frame[9] & 0x01) != 0;
        if (length == 0 || (length_indicator && length <= 4)) {
            first_empty = first_empty.value_or(pos);
        } else {
            if (pos + 10 + length > end)
                break; // TagLib stops here as well
            if (first_empty)
                moved.emplace_back(pos, pos + 10 + length);
        }
        pos += 10 + length;
    }
    if (!first_empty)
        return;
    std::string frames;
    for (auto [from, to] : moved)
        frames += read(from, static_cast<std::size_t>(to - from));
    frames.resize(static_cast<std::size_t>(end - *first_empty), '\0');
    stream.overlay(*first_empty, std::move(frames));
}

// ---- Musepack -------------------------------------------------------------------------

// TagLib takes any bytes that are neither an SV8 nor an SV7 header for an SV4 to SV6 one and
// gives them a length. Those headers name their version in bits 11 to 20.
bool musepack_header_known(FileWindow& window) {
    std::string_view head = window.at(skip_id3v2(window.at(0, 10)), 8);
    if (head.starts_with("MPCK") || head.starts_with("MP+"))
        return true;
    if (head.size() < 8)
        return false;
    const auto version = (le_number(head.substr(0, 4)) >> 11) & 0x3FF;
    return version >= 4 && version <= 6;
}

// TagLib's WAV and AIFF readers take their ID3v2 tag from an "ID3 " or "id3 " chunk with frames
// of their own choosing, chapters and all. Those chunks are hidden from them (walked as they
// walk them) and the offset of the first one's tag is given, to be read with ours.
std::optional<std::uint64_t> hide_id3_chunks(CachedFile& stream, FileWindow& window) {
    const auto size = static_cast<std::uint64_t>(stream.length());
    auto head = window.at(0, 12);
    if (head.size() < 12 || !(head.starts_with("RIFF") || head.starts_with("FORM")))
        return std::nullopt;
    const bool big_endian = head.starts_with("FORM");
    std::optional<std::uint64_t> first;
    for (std::uint64_t pos = 12; pos + 8 <= size;) {
        auto chunk = window.at(pos, 8);
        if (chunk.size() < 8)
            break;
        auto name = chunk.substr(0, 4);
        if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= ' ' && c <= '~'; }))
            break;
        auto length = big_endian ? be_number(chunk.substr(4, 4)) : le_number(chunk.substr(4, 4));
        if (pos + 8 + length > size)
            break;
        if (name == "ID3 " || name == "id3 ") {
            stream.overlay(pos, "JUNK");
            if (!first)
                first = pos + 8;
        }
        pos += 8 + length;
        if (pos & 1) {
            auto pad = window.at(pos, 1);
            if (!pad.empty() && pad[0] == '\0')
                ++pos;
        }
    }
    return first;
}

// The kinds whose ID3v2 tag can be read with frames of our choosing, by extension as TagLib
// would pick them; none for other kinds or a file of another kind.
std::unique_ptr<TagLib::File> open_with_id3v2(CachedFile& stream, std::string_view path) {
    auto* frames = &chapterless();
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos)
        return nullptr;
    auto extension = text::ascii_lower(path.substr(dot + 1));
    constexpr auto style = TagLib::AudioProperties::Average;
    std::unique_ptr<TagLib::File> file;
    if (extension == "mp3" || extension == "mp2" || extension == "aac")
        file = std::make_unique<TagLib::MPEG::File>(&stream, frames, true, style);
    else if (extension == "flac")
        file = std::make_unique<TagLib::FLAC::File>(&stream, frames, true, style);
    if (file && !file->isValid())
        file.reset();
    return file;
}

std::optional<Track> read(const std::string& path, bool pictures) {
    // One read-only stream for every reader below; it outlives the TagLib files on it.
    auto stream = CachedFile::open(path);
    if (!stream)
        return std::nullopt;
    hide_empty_frames(*stream, 0);
    // TagLib 1.13 has no ADTS reader: a .aac file is looked at here first.
    if (has_aac_extension(path))
        if (auto track = try_adts(*stream, pictures))
            return track;
    FileWindow window(stream->fd());
    if (!mp4_nesting_within_reach(window, static_cast<std::uint64_t>(stream->length())))
        return std::nullopt;
    auto riff_id3 = hide_id3_chunks(*stream, window);
    if (riff_id3)
        hide_empty_frames(*stream, *riff_id3);
    const auto ogg = ogg::read_audio(
        [&](std::uint64_t offset, std::size_t n) { return read_at(stream->fd(), offset, n); },
        static_cast<std::uint64_t>(stream->length()));
    auto own = open_with_id3v2(*stream, path);
    // TagLib reads the pages of every stream as one: a file of several is given the audio
    // stream's header pages alone.
    std::unique_ptr<TagLib::ByteVectorStream> alone;
    if (ogg && ogg->multiplexed && !ogg->headers.empty())
        alone = std::make_unique<TagLib::ByteVectorStream>(TagLib::ByteVector(
            ogg->headers.data(), static_cast<unsigned int>(ogg->headers.size())));
    std::optional<TagLib::FileRef> ref;
    TagLib::File* file = own.get();
    if (!file) {
        ref.emplace(alone ? static_cast<TagLib::IOStream*>(alone.get()) : stream.get(), true,
                    TagLib::AudioProperties::Average);
        if (ref->isNull() || !ref->file()->isValid())
            return std::nullopt;
        file = ref->file();
    }
    Track track;
    if (!collect(file, pictures, track))
        return std::nullopt;
    if (riff_id3 && (dynamic_cast<TagLib::RIFF::WAV::File*>(file) ||
                     dynamic_cast<TagLib::RIFF::AIFF::File*>(file))) {
        PlainFile plain(stream.get());
        TagLib::ID3v2::Tag id3(&plain, static_cast<long>(*riff_id3), &chapterless());
        track.tags.insert(track.tags.begin(), read_id3v2(id3, pictures));
    }
    if (const auto* props = file->audioProperties())
        track.duration_ms = std::max(0, props->lengthInMilliseconds());
    if (dynamic_cast<TagLib::MPC::File*>(file) && !musepack_header_known(window))
        track.duration_ms = 0;
    // TagLib's Ogg length is the last page's, whichever stream or chain it belongs to.
    if (ogg && ogg->seconds && is_ogg_audio(file))
        track.duration_ms = whole_ms(*ogg->seconds);
    // ADTS under another extension opens as MPEG audio without a length.
    if (track.duration_ms == 0 && dynamic_cast<TagLib::MPEG::File*>(file))
        if (auto adts = try_adts(*stream, pictures))
            return adts;
    return track;
}

} // namespace music::tags
