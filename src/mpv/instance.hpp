#pragma once
// One libmpv client handle and the wrappers every user of libmpv goes through.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mpv/ffi.hpp"

namespace mpv {

using Json = nlohmann::json;
using Status = std::expected<void, std::string>;

struct HandleDestroyer {
    const MpvApi* api = nullptr;
    void operator()(mpv_handle* handle) const;
};

// Shared by reference count and never copied; the last holder destroys the handle, then
// lets go of its reference to the table.
class MpvInstance {
  public:
    MpvInstance(ApiRef api, mpv_handle* handle)
        : api_(std::move(api)), handle_(handle, HandleDestroyer{api_.get()}) {}
    MpvInstance(const MpvInstance&) = delete;
    MpvInstance& operator=(const MpvInstance&) = delete;

    const MpvApi& api() const { return *api_; }
    mpv_handle* handle() const { return handle_.get(); }

  private:
    ApiRef api_; // declared first: outlives the handle
    std::unique_ptr<mpv_handle, HandleDestroyer> handle_;
};

using InstanceRef = std::shared_ptr<MpvInstance>;
using Options = std::vector<std::pair<std::string, std::string>>;

// libmpv leaves TLS unchecked by default. Every instance that may open a network address
// checks it against the system bundle, as the program's own HTTP client does.
inline void add_checked_tls(Options& options) {
    options.emplace_back("tls-verify", "yes");
    options.emplace_back("tls-ca-file", "/etc/ssl/certs/ca-certificates.crt");
}

// Owned NUL-terminated copies and the null-terminated pointer array libmpv takes.
class CommandArgv {
  public:
    static std::expected<CommandArgv, std::string> build(const std::vector<std::string>& args);
    const char** data() { return pointers_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

namespace event {
struct Shutdown {};
struct StartFile {
    std::int64_t playlist_entry_id = 0; // the starting entry's "id" in the "playlist" property
};
struct FileLoaded {
    std::int64_t playlist_entry_id = 0; // libmpv gives none: that of the last start-file
};
struct EndFile {
    std::string reason;
    std::optional<std::string> error;
    std::int64_t playlist_entry_id = 0; // the ended entry's "id" in the "playlist" property
    // A list's entries that took the ended entry's place ("redirect"): ids from, from + count.
    std::int64_t inserted_from = 0;
    int inserted = 0;
};
struct Seek {};
struct PlaybackRestart {};
struct VideoReconfig {};
struct AudioReconfig {};
struct PropertyChange {
    std::string name;
    Json value;
    std::uint64_t id = 0; // the observation's reply value: whose observation this is
};
struct Log {
    std::string prefix, level, text;
};
struct CommandReply {
    std::optional<std::string> error;
    std::uint64_t id = 0;
};
} // namespace event

using MpvEvent =
    std::variant<event::Shutdown, event::StartFile, event::FileLoaded, event::EndFile, event::Seek,
                 event::PlaybackRestart, event::VideoReconfig, event::AudioReconfig,
                 event::PropertyChange, event::Log, event::CommandReply>;

// Creates, configures and starts a handle. A rejected option is only logged.
std::expected<InstanceRef, std::string> mpv_create_player(ApiRef api, const Options& options);

Status command(const MpvInstance& mpv, const std::vector<std::string>& args);
// A node answered by libmpv, freed through the table it came from.
struct NodeFree {
    const MpvApi* api = nullptr;
    void operator()(mpv_node* node) const;
};
using NodeRef = std::unique_ptr<mpv_node, NodeFree>;
// A command that answers a node, such as "screenshot-raw"; errors as `command` gives them.
std::expected<NodeRef, std::string> command_ret(const MpvInstance& mpv,
                                                const std::vector<std::string>& args);
// Hands the command over with `id` as its reply value; the outcome arrives as CommandReply.
Status command_async(const MpvInstance& mpv, std::uint64_t id,
                     const std::vector<std::string>& args);
Status set_property(const MpvInstance& mpv, std::string_view name, const Json& value);
std::expected<Json, std::string> get_property(const MpvInstance& mpv, std::string_view name);
// Observes in node format with `id` as the reply value.
Status observe_property(const MpvInstance& mpv, std::uint64_t id, std::string_view name);
Json node_to_json(const mpv_node& node);
// A property's value: node_to_json, except that a file path ("path", the playlist's entries)
// that is not UTF-8 becomes the file:// URI of its bytes instead of losing them to U+FFFD.
Json property_to_json(std::string_view name, const mpv_node& node);
// Negative timeout waits without limit; 0 polls. Nothing for a time-out or an unlisted kind.
std::optional<MpvEvent> wait_event(const MpvInstance& mpv, double timeout);
// Decodes one event from libmpv's buffer (copies everything out).
std::optional<MpvEvent> decode_event(const MpvApi& api, const mpv_event& ev);
std::string end_file_reason(int code);

} // namespace mpv
