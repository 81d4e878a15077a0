// Unpacking a checked recognizer package: only the recognizer and its libraries are taken,
// flattened into "bin.new", which then replaces "bin".
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/ziplib.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "transcribe/output.hpp"
#include "transcribe/provision.hpp"

namespace transcribe {
namespace {

// The longest link target accepted, in bytes.
constexpr std::size_t kLinkLimit = 4096;

// The exact cause goes to the log, while the returned text is the same for each kind of damage.
Status damaged(std::string_view why) {
    qlog::warn(kLogTarget, "whisper zip: {}", why);
    return std::unexpected(i18n::localize(i18n::msg::transcribe::package_damaged));
}

std::string os_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Both separators count, and a name ending in one gives an empty string, which the caller skips.
// Since folders are dropped, entries from different folders can meet under one name.
std::string file_name_of(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The recognizer and the libraries it loads.
bool taken(std::string_view file_name) {
    const std::string lower = text::ascii_lower(file_name);
    if (lower == "whisper-cli")
        return true;
    if (lower.starts_with("libwhisper.so"))
        return true;
    // ".so" may stand anywhere after the prefix, so "libggml-base.so.0" passes and "libggml.a"
    // does not.
    return lower.starts_with("libggml") && lower.find(".so") != std::string::npos;
}

Status copy_entry(const ziplib::Api& lib, zip_file_t* entry, const fs::path& target, mode_t mode) {
    ::unlink(target.c_str()); // a later entry of the same name wins
    // O_EXCL fails if anything is still at the path after the unlink, so the bytes go into a new
    // file and not through a link.
    fd::Unique out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid())
        return damaged(fmt::format("{}: {}", target.string(), os_text(errno)));
    // open applies the umask to the mode: with 077, a mode of 0755 would end as 0700. fchmod sets
    // the exact bits.
    if (::fchmod(out.get(), mode) != 0)
        return damaged(fmt::format("{}: {}", target.string(), os_text(errno)));
    std::vector<char> buffer(65'536);
    for (;;) {
        const zip_int64_t n = lib.zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0)
            return damaged(lib.zip_error_strerror(lib.zip_file_get_error(entry)));
        if (n == 0)
            break;
        if (!fd::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return damaged(fmt::format("{}: {}", target.string(), os_text(errno)));
    }
    // Closed by hand so that a write error reported only at close fails the install; release()
    // first gives up ownership, so the descriptor is not closed twice.
    if (::close(out.release()) != 0)
        return damaged(fmt::format("{}: {}", target.string(), os_text(errno)));
    return {};
}

std::expected<std::string, std::string> read_link_target(const ziplib::Api& lib,
                                                         zip_file_t* entry) {
    // One byte more than the limit is asked for: reading 4097 bytes tells a target that is too
    // long from one of exactly 4096.
    std::string target(kLinkLimit + 1, '\0');
    const zip_int64_t n = lib.zip_fread(entry, target.data(), target.size());
    if (n < 0)
        return std::unexpected(lib.zip_error_strerror(lib.zip_file_get_error(entry)));
    if (static_cast<std::size_t>(n) > kLinkLimit)
        return std::unexpected("link target too long");
    target.resize(static_cast<std::size_t>(n));
    return target;
}

struct Link {
    std::string name, target;
};

} // namespace

// Builds the new folder completely before touching the installed one, so a failure while copying,
// linking or checking leaves the old "bin" as it was.
Status install_whisper_zip(const fs::path& package, const fs::path& bin) {
    const auto loaded = ziplib::load();
    if (!loaded)
        return damaged(loaded.error());
    const ziplib::Api& lib = **loaded;
    auto opened = ziplib::open_file(lib, package.c_str());
    if (!opened)
        return damaged(fmt::format("{}: {}", package.string(), opened.error()));
    const ziplib::Zip zip = std::move(*opened);
    fs::path staging = bin;
    // "whisper/bin" gives "whisper/bin.new", a sibling, so the last step can be a plain rename.
    staging.replace_extension("new");
    std::error_code ec;
    // Files left by an earlier unfinished run would otherwise mix with the new ones.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec)
        return damaged(fmt::format("{}: {}", staging.string(), os_text(ec.value())));

    std::set<std::string> files;
    std::vector<Link> links;
    const zip_int64_t count = lib.zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = lib.zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
        // A null name becomes an empty one, and the entry is then skipped by the test on the file
        // name.
        const std::string name = raw ? raw : "";
        // Every entry is opened, taken or not: one the reader refuses fails the package.
        auto entry = ziplib::open_entry(lib, zip.get(), index);
        if (!entry)
            return damaged(fmt::format("{}: {}", name, entry.error()));
        const ziplib::EntryKind kind = ziplib::entry_kind(lib, zip.get(), index, name);
        const std::string file = file_name_of(name);
        if (kind.folder || file.empty() || !taken(file))
            continue;
        if (kind.link) {
            auto target = read_link_target(lib, entry->get());
            if (!target)
                return damaged(fmt::format("{}: {}", name, target.error()));
            // Links wait until all the files are known, since an archive may list a link before
            // its target.
            links.push_back({file, *target});
            continue;
        }
        if (auto ok = copy_entry(lib, entry->get(), staging / file, kind.mode); !ok)
            return ok;
        files.insert(file);
    }
    // Soname links point at another taken file beside them; anything else is not recreated.
    for (const auto& link : links) {
        // The set holds copied entries only, so a link to another link is refused too. A refusal
        // skips that link without failing the package.
        if (link.target.find('/') != std::string::npos || !files.contains(link.target)) {
            qlog::warn(kLogTarget, "whisper zip: link {} -> {} refused", link.name, link.target);
            continue;
        }
        const fs::path at = staging / link.name;
        ::unlink(at.c_str());
        if (::symlink(link.target.c_str(), at.c_str()) != 0)
            return damaged(fmt::format("{}: {}", at.string(), os_text(errno)));
    }
    struct stat st {};
    const fs::path cli = staging / "whisper-cli";
    // lstat does not follow links, so a "whisper-cli" that is itself a link counts as missing.
    if (::lstat(cli.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fs::remove_all(staging, ec);
        return std::unexpected(recognizer_missing_text());
    }
    // rename cannot replace a folder that has contents, so the old one has to go first.
    fs::remove_all(bin, ec);
    if (::rename(staging.c_str(), bin.c_str()) != 0)
        return damaged(fmt::format("{}: {}", bin.string(), os_text(errno)));
    return {};
}

} // namespace transcribe
