#pragma once
// The subtitles a transcription leaves: the language code of their name, where they may go,
// and the copy of the recognizer's SRT file to the first place that takes it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe {

inline constexpr std::string_view kLogTarget = "transcribe";

// "en" when translating; the detected language for "auto" (else "auto"); else the request.
std::string output_language(std::string_view requested, bool translate,
                            const std::optional<std::string>& detected);

// "{stem}.{lang}.quen.srt" beside a local source, then in the subtitles folder.
std::vector<std::filesystem::path> output_candidates(std::string_view source, std::string_view lang,
                                                     const std::filesystem::path& subtitles);

// Copies the work file byte for byte through "{target}.part" and a rename; the path written,
// or "Couldn't read the subtitle file" / "Couldn't save the subtitle file" with the system's text.
std::expected<std::filesystem::path, std::string>
save_srt(const std::filesystem::path& work_srt, const std::vector<std::filesystem::path>& targets);

} // namespace transcribe
