/*
 * Resolves a language setting to one of four indices, holds the current one in a single atomic,
 * and picks message texts by it. apply_language resolves the setting first as a code or locale
 * number, then through the system source, then as English, swaps the atomic and notifies the hook
 * when the index differs. The localize functions load the atomic on every call, so a change shows
 * from the next call on.
 */
#include "i18n/i18n.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/hook.hpp"
#include "base/text.hpp"

namespace i18n {

std::atomic<std::uint8_t> ui_language{0};

namespace {

hook::Hook language_changed; // connected by on_language_change

struct Locale {
    std::string_view number;
    std::uint8_t index;
};
constexpr auto kLocales = std::to_array<Locale>({
    {"1042", 0}, // Korean (Korea)
    {"1041", 2}, // Japanese (Japan)
    {"2052", 3}, // Chinese (PRC)
    {"1028", 3}, // Chinese (Taiwan)
    {"3076", 3}, // Chinese (Hong Kong SAR)
    {"4100", 3}, // Chinese (Singapore)
    {"5124", 3}, // Chinese (Macao SAR)
    {"1033", 1}, // English (United States)
    {"2057", 1}, // English (United Kingdom)
});

// The position is the language index, so this order must agree with kLocales and with the cases in
// localize.
constexpr std::array<std::string_view, 4> kCodes = {"ko", "en", "ja", "zh"};

} // namespace

std::string localize(const LocalizedText& message) {
    switch (ui_language.load(std::memory_order_relaxed)) {
    case 1:
        return std::string(message.en);
    case 2:
        return std::string(message.ja);
    case 3:
        return std::string(message.zh);
    default:
        return std::string(message.ko);
    }
}

std::string localize_with(const LocalizedText& message, std::string_view detail) {
    return fmt::format("{}: {}", localize(message), detail);
}

std::string localize_paren(const LocalizedText& message, std::string_view detail) {
    return fmt::format("{} ({})", localize(message), detail);
}

std::optional<std::uint8_t> language_index(std::string_view raw) {
    std::string s = text::ascii_lower(text::trim(raw));
    if (s.size() <= 1)
        return std::nullopt;
    if (s.size() == 4) {
        for (const auto& locale : kLocales) {
            if (s == locale.number)
                return locale.index;
        }
    }
    // Two letters decide: "japanese" gives "ja" and so 2. A four-character text absent from
    // kLocales also lands here; "1031" gives "10" and no index.
    std::string_view prefix = std::string_view(s).substr(0, 2);
    for (std::uint8_t i = 0; i < kCodes.size(); ++i) {
        if (prefix == kCodes[i])
            return i;
    }
    return std::nullopt;
}

std::string_view language_code(std::uint8_t index) {
    return index < kCodes.size() ? kCodes[index] : kCodes[0];
}

std::string reduce_locale(std::string_view locale) {
    std::string lower = text::ascii_lower(locale);
    for (std::string_view code : {"ko", "ja", "zh"}) {
        if (lower.starts_with(code))
            return std::string(code);
    }
    // Every other locale, "C" and "de_DE.UTF-8" included, falls back to English.
    return "en";
}

std::string system_language() {
    // The order the desktop's message catalogues use; LANGUAGE may list several.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string_view v(value);
        // Only the first entry of a list counts: "ja:en" is cut to "ja". Without a colon, find
        // gives npos and the whole value is kept.
        return reduce_locale(v.substr(0, v.find(':')));
    }
    return "en";
}

LanguageSources default_sources() {
    return {system_language};
}

std::uint8_t resolve_language(std::string_view setting, const LanguageSources& sources) {
    // An unrecognized setting is not an error; it goes on to the system source just as "auto"
    // does.
    if (setting != "auto") {
        if (auto index = language_index(setting))
            return *index;
    }
    if (sources.system) {
        if (auto index = language_index(sources.system()))
            return *index;
    }
    return 1;
}

std::uint8_t resolve_language(std::string_view setting) {
    return resolve_language(setting, default_sources());
}

void apply_language(std::string_view setting, const LanguageSources& sources) {
    std::uint8_t index = resolve_language(setting, sources);
    // The new index is in place before the notice, so a receiver that calls localize already gets
    // the new language.
    std::uint8_t previous = ui_language.exchange(index);
    if (previous != index)
        language_changed.notify();
}

void apply_language(std::string_view setting) {
    apply_language(setting, default_sources());
}

bool on_language_change(std::function<void()> receiver) {
    return language_changed.connect(std::move(receiver));
}

} // namespace i18n
