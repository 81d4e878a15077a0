#pragma once
// Single instance per application identifier: a lock file and a Unix socket in a private
// folder of $XDG_RUNTIME_DIR. A later launch hands its arguments and working folder to the
// running instance; both ends check that the peer runs as the same user.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// An owned file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct Handover {
    std::vector<std::string> args; // the later launch's arguments, its program path first
    std::string cwd;
};

inline constexpr std::size_t kHandoverLimit = 1 << 20;

std::string encode_handover(const Handover& handover);
std::expected<Handover, std::string> decode_handover(std::string_view bytes);

// The private folder (0700, owned by us) under `runtime_dir`, created when missing.
std::expected<std::filesystem::path, std::string>
instance_dir(const std::filesystem::path& runtime_dir);
// $XDG_RUNTIME_DIR, else the user's cache folder.
std::filesystem::path default_runtime_dir();

// True when the process at the other end of a Unix socket runs as our user.
bool peer_is_same_user(int socket_fd);

class InstanceLock {
  public:
    // Takes the lock of `identifier` in `dir` and listens on its socket; none when another
    // instance holds the lock.
    static std::expected<std::optional<InstanceLock>, std::string>
    acquire(const std::filesystem::path& dir, std::string_view identifier);

    int listen_fd() const { return socket_.get(); }

    // Reads one hand-over from an accepted connection, refusing a peer of another user,
    // and acknowledges it.
    static std::expected<Handover, std::string> receive(int connection_fd,
                                                        std::chrono::milliseconds timeout);

  private:
    InstanceLock(UniqueFd lock, UniqueFd socket)
        : lock_(std::move(lock)), socket_(std::move(socket)) {}
    UniqueFd lock_;
    UniqueFd socket_;
};

std::filesystem::path instance_socket_path(const std::filesystem::path& dir,
                                           std::string_view identifier);

// The later launch's side: delivers the hand-over and waits for the acknowledgement. Retries
// briefly while the running instance has the lock but is not listening yet.
std::expected<void, std::string> send_handover(const std::filesystem::path& dir,
                                               std::string_view identifier,
                                               const Handover& handover);

} // namespace shell
