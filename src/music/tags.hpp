#pragma once
// The audio tag reader: every tag of one audio file in a fixed order per file kind, each
// with its items under generic keys and its pictures, and the audio duration. Built on
// TagLib, plus an ADTS frame count for raw AAC, whose duration TagLib does not give.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace music::tags {

enum class Key : std::uint8_t {
    Title,
    TrackArtist,
    AlbumTitle,
    AlbumArtist,
    Genre,
    TrackNumber,
    TrackTotal,
    DiscNumber,
    DiscTotal,
    Year,
    RecordingDate,
    ReleaseDate,
    OriginalReleaseDate,
    Lyrics,
};

enum class TagKind : std::uint8_t { Id3v2, Id3v1, Ape, VorbisComments, Mp4, RiffInfo };

struct Item {
    Key key;
    std::optional<std::string> text; // none: the value is not text
};

struct Picture {
    int type = 0; // ID3v2 numbering: 3 is the front cover
    std::string data;
};

struct Tag {
    TagKind kind;
    std::vector<Item> items;
    std::vector<Picture> pictures;

    // The first item with the key, or nullptr.
    const Item* first(Key key) const;
};

struct Track {
    TagKind primary = TagKind::Id3v2;
    std::vector<Tag> tags;
    std::int64_t duration_ms = 0;
};

// Opens the file (extension first, then content), refuses every kind outside the reader's
// list and gives its tags; pictures only when asked. None when the file cannot be read.
std::optional<Track> read(const std::string& path, bool pictures);

// For ADTS: the sample count of the frames from `offset` on and the first frame's sample
// rate; none when the bytes there are not an ADTS frame.
struct AdtsLength {
    std::uint64_t samples = 0;
    std::uint32_t rate = 0;
};
std::optional<AdtsLength> count_adts(std::string_view bytes);

} // namespace music::tags
