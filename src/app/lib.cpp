/*
 * Carries out two page commands that hand a log folder or the licence notices to the system's
 * opener. Success replies with null, and failure with a localized message, followed by the
 * system's detail where there is one.
 */
#include "app/lib.hpp"
#include "commands/bodies.hpp"

#include <cstdlib>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "base/diag.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"

namespace lib {
namespace fs = std::filesystem;

namespace {

std::string with_detail(const i18n::LocalizedText& message, std::string_view detail) {
    return fmt::format("{}: {}", i18n::localize(message), detail);
}

} // namespace

// The recorded crash-log folder comes first, the default log folder second. The folder is created
// before opening, since it may not exist yet; an existing one is no error.
Reply log_open_folder(Args& args) {
    fs::path dir = diag::crash_log_dir();
    if (dir.empty())
        dir = user_log_dir(kIdentifier);
    if (dir.empty())
        return std::unexpected(i18n::localize(i18n::msg::app::log_folder_not_found));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(with_detail(i18n::msg::app::log_folder_create, ec.message()));
    if (auto ok = args.app().open_with_system(dir.string()); !ok)
        return std::unexpected(with_detail(i18n::msg::common::file_manager_failed, ok.error()));
    return Json(nullptr);
}

// The first resource folder holding the notices decides: if opening that file fails, later folders
// are not tried.
Reply licenses_open(Args& args) {
    for (const fs::path& dir : resource_dirs()) {
        fs::path file = dir / "licenses" / "THIRD-PARTY-NOTICES.txt";
        if (!install::is_plain_file(file))
            continue;
        if (auto ok = args.app().open_with_system(file.string()); !ok)
            return std::unexpected(with_detail(i18n::msg::app::license_open, ok.error()));
        return Json(nullptr);
    }
    return std::unexpected(i18n::localize(i18n::msg::app::license_not_found));
}

} // namespace lib
