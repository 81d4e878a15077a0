#pragma once
// The subtitle font lists: the well-known Korean families that are installed, and every
// family of the system's fonts.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace fonts {

struct SystemFont {
    std::string family; // English name
    std::string label;  // Korean name, else the family
    bool korean = false;
};

struct KoreanFont {
    std::string_view family;
    std::array<std::string_view, 3> prefixes; // lower case; empty entries unused
};

inline constexpr std::array<KoreanFont, 9> KOREAN_FONTS{{
    {"Malgun Gothic", {"malgun"}},
    {"NanumGothic", {"nanumgothic.", "nanumgothic-", "nanumgothicbold"}},
    {"NanumBarunGothic", {"nanumbarungothic"}},
    {"NanumSquare", {"nanumsquare"}},
    {"Pretendard", {"pretendard"}},
    {"Noto Sans KR", {"notosanskr", "notosanscjkkr"}},
    {"Gulim", {"gulim"}},
    {"Dotum", {"gulim"}},
    {"Batang", {"batang"}},
}};

// The subtitle font the settings name by default: a Windows family most Linux systems lack.
inline constexpr std::string_view kWindowsSubFont = "Malgun Gothic";

// The family the engine is given for a chosen subtitle font: the choice itself, but for the
// Windows default on a system without it, which becomes fontconfig's match for a Korean
// sans-serif (looked up once).
std::string subtitle_font(std::string_view chosen);

std::vector<SystemFont> list_system_fonts();
// The families of KOREAN_FONTS whose files fontconfig reports, in table order.
std::vector<std::string> scan_korean_fonts();
// The same test over given file names.
std::vector<std::string> match_korean_fonts(const std::vector<std::string>& file_names);
// Sorting and de-duplication of the system list.
void order_system_fonts(std::vector<SystemFont>& list);

} // namespace fonts
