#pragma once
// Who this program is to the desktop and on disk: each name spelled once.
#include <string_view>

namespace identity {

// The application identifier: the shell's id, the window class and the folder name under the
// user's data, state and cache folders.
inline constexpr std::string_view kIdentifier = "net.tarnwick.quen";
// The identifier of a portable copy, so that it never meets an installed one.
inline constexpr std::string_view kPortableIdentifier = "net.tarnwick.quen.portable";
inline constexpr std::string_view kProductName = "Quen Player";
inline constexpr std::string_view kDesktopId = "net.tarnwick.quen.desktop";
inline constexpr std::string_view kIconName = "net.tarnwick.quen";
// The program's page: the update check reads it, the package and software centres link it.
inline constexpr std::string_view kHomepage = "https://tarnwick.net/programs/quen-player";
// Sent on every HTTP request; the version is the package's, from the build.
inline constexpr std::string_view kUserAgent = "QuenPlayer/" QUEN_VERSION;

} // namespace identity
