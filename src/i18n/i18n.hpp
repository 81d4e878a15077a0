#pragma once
// Backend messages in the four interface languages, and the current language.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace i18n {

// One user message: Korean, English, Japanese, Chinese, in that order.
struct LocalizedText {
    std::string_view ko, en, ja, zh;
};

// 0 Korean, 1 English, 2 Japanese, 3 Chinese; any other value reads as Korean.
extern std::atomic<std::uint8_t> ui_language;

// The text of `message` in the current language.
std::string localize(const LocalizedText& message);
// "{message}: {detail}" and "{message} ({detail})"; the detail is not translated.
std::string localize_with(const LocalizedText& message, std::string_view detail);
std::string localize_paren(const LocalizedText& message, std::string_view detail);

// A language code ("ko", "en-GB", "japanese") or a decimal Windows locale number ("1042")
// as an index; none when it names no supported language.
std::optional<std::uint8_t> language_index(std::string_view text);
// 0 "ko", 1 "en", 2 "ja", 3 "zh"; anything else "ko".
std::string_view language_code(std::uint8_t index);

// Where "auto" looks: the desktop's language. The package records no language of its own.
struct LanguageSources {
    std::function<std::string()> system;
};
// The process's own source: the POSIX locale.
LanguageSources default_sources();

// The POSIX locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) reduced to "ko", "ja", "zh" or "en".
std::string system_language();
// The same reduction of one locale name ("ko_KR.UTF-8" is "ko").
std::string reduce_locale(std::string_view locale);

std::uint8_t resolve_language(std::string_view setting, const LanguageSources& sources);
std::uint8_t resolve_language(std::string_view setting);

// Sets `ui_language` from the setting; when the language changed, gives the notice that
// on_language_change connects.
void apply_language(std::string_view setting, const LanguageSources& sources);
void apply_language(std::string_view setting);

// Connects what a change of the interface language tells (the setup connects the recent files,
// which rebuilds its labels); false when one was connected.
bool on_language_change(std::function<void()> receiver);

} // namespace i18n
