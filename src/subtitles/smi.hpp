#pragma once
// SAMI files: decoding subtitle bytes, parsing the language classes, and splitting them
// into SRT files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {
class App;
}

namespace smi {

struct SmiCue {
    std::string text;
    std::uint64_t start = 0; // milliseconds
    std::uint64_t end = 0;
    bool operator==(const SmiCue&) const = default;
};

struct SmiClass {
    std::string name;
    std::string lang;
    std::string label;
    std::vector<SmiCue> cues;
};

struct SmiTrack {
    std::string path;
    std::string lang;
    std::string title;
    bool combined = false;
    // Classes beyond those split were left in the SAMI track, which the page then keeps.
    bool rest = false;
};

// Classes split into files of their own: the player shows one language and a second one,
// and the two-language file pairs the first two. Real files carry two or three classes.
inline constexpr std::size_t kMaxSplitClasses = 2;

// Subtitle bytes to text: a byte-order mark, else UTF-16 told by its zero bytes, else UTF-8 when
// valid, else EUC-KR.
std::string decode_text(std::string_view bytes);

std::vector<SmiClass> parse_smi(std::string_view text);
std::string clean_cue_text(std::string_view raw);
// The code and label a class's style rule gives, when it names a language.
using StyleLanguage = std::optional<std::pair<std::string, std::string>>;
// The style rule's language of each class name, in one pass over the style block. A value
// is cut after 256 characters.
std::vector<StyleLanguage> style_languages(std::string_view style,
                                           const std::vector<std::string_view>& names);
std::pair<std::string, std::string>
class_language(std::string_view name, const std::vector<SmiCue>& cues, std::string_view style);
std::pair<std::string, std::string> class_language(std::string_view name,
                                                   const std::vector<SmiCue>& cues,
                                                   const StyleLanguage& from_style);
std::string language_label(std::string_view code);
std::optional<std::size_t> find_ci(std::string_view text, std::string_view needle,
                                   std::size_t from);
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name);
std::string_view style_value(std::string_view rule, std::size_t from);
std::string strip_markup(std::string_view text);
void class_order(std::vector<SmiClass>& classes);

std::string write_srt(const std::vector<SmiCue>& cues);
std::vector<SmiCue> combine_pair(const SmiClass& first, const SmiClass& second);

std::filesystem::path subs_dir(shell::App& app);
// Whether `path` names a SAMI file by its extension.
bool is_sami_path(std::string_view path);
std::expected<std::vector<SmiTrack>, std::string> split_to_srt(std::string_view path,
                                                               const std::filesystem::path& dir);

} // namespace smi
