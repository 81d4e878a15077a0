/*
 * Makes sure one process per identifier runs in a user's private folder and passes the arguments
 * of later launches to it. A launch calls acquire, which takes a file lock and listens on a Unix
 * socket; if the lock is held it yields an empty optional, and send_handover can then deliver the
 * launch's data instead. Messages are length-prefixed: encode_handover builds them, read_message
 * strips the outer length and decode_handover parses the rest. The holder answers a decoded
 * message with one byte, which the sender waits for. Failures travel as error strings in
 * std::expected.
 */
#include "shell/instance.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

namespace shell {
namespace {

constexpr char kAck = '1';

std::string system_error(std::string_view what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// Appends the value lowest byte first, whatever the machine's byte order: 258 becomes 02 01 00 00.
// get_u32 must read the same order.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>(value >> shift));
}

bool get_u32(std::string_view& in, std::uint32_t& value) {
    if (in.size() < 4)
        return false;
    value = 0;
    // The cast through unsigned char matters where char is signed: a byte of 0xFF would otherwise
    // be sign-extended and set all the higher bits.
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

// Consumes a length and then that many bytes. On failure the view may already have moved past the
// length, so callers give up on the whole message.
bool get_text(std::string_view& in, std::string& text) {
    std::uint32_t size = 0;
    if (!get_u32(in, size) || in.size() < size)
        return false;
    text.assign(in.substr(0, size));
    in.remove_prefix(size);
    return true;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    // Copies at most one byte less than the field holds, so the zeroed struct keeps a terminator.
    // A longer path is silently cut here, which is why acquire compares the path length itself.
    std::memcpy(address.sun_path, text.c_str(),
                std::min(text.size(), sizeof(address.sun_path) - 1));
    return address;
}

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd entry{fd, events, 0};
    int result;
    do
        result = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    while (result < 0 && errno == EINTR);
    // A hang-up or socket error also counts as ready, so the recv that follows is what tells data
    // from a closed peer.
    return result > 0;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by
        // default end the process. A send may take only part of the bytes, hence the loop.
        const auto written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::unexpected(system_error("write"));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Reads until `want` bytes, end of stream (want 0: read to the end) or the deadline.
std::expected<std::string, std::string> read_message(int fd, std::chrono::milliseconds timeout) {
    std::string bytes;
    std::uint32_t total = 0;
    // The deadline is fixed once, so a peer that trickles bytes cannot extend the wait with each
    // chunk.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (bytes.size() >= 4 && total == 0) {
            std::string_view head(bytes);
            get_u32(head, total);
            // Checked as soon as the four length bytes are in, so an announced size above 1048576
            // is refused before its body is collected.
            if (total > kHandoverLimit)
                return std::unexpected("hand-over too large");
        }
        // Returns the body without its length prefix, in the form decode_handover expects. Bytes
        // received beyond the announced length are dropped.
        if (total && bytes.size() >= 4 + total)
            return bytes.substr(4, total);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_for(fd, POLLIN, left))
            return std::unexpected("hand-over timed out");
        char chunk[4096];
        const auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::unexpected("hand-over cut short");
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and then leave the object
    // empty.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Layout: body length, argument count, each argument with its length, then cwd with its length.
// One argument "a" and cwd "/" give a body of 4 + 5 + 5 = 14 bytes and a message of 18.
std::string encode_handover(const Handover& handover) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(handover.args.size()));
    for (const auto& arg : handover.args) {
        put_u32(body, static_cast<std::uint32_t>(arg.size()));
        body += arg;
    }
    put_u32(body, static_cast<std::uint32_t>(handover.cwd.size()));
    body += handover.cwd;
    std::string message;
    put_u32(message, static_cast<std::uint32_t>(body.size()));
    return message + body;
}

std::expected<Handover, std::string> decode_handover(std::string_view bytes) {
    Handover handover;
    std::uint32_t count = 0;
    // Each argument needs at least its four length bytes, so 10 remaining bytes allow no more than
    // 2 arguments. This keeps a false count from causing a huge resize below.
    if (!get_u32(bytes, count) || count > bytes.size() / 4)
        return std::unexpected("malformed hand-over");
    handover.args.resize(count);
    for (auto& arg : handover.args)
        if (!get_text(bytes, arg))
            return std::unexpected("malformed hand-over");
    // Leftover bytes make the message malformed, so the body must match the layout exactly.
    if (!get_text(bytes, handover.cwd) || !bytes.empty())
        return std::unexpected("malformed hand-over");
    return handover;
}

// A variable that is set but empty counts as unset. The last resort is a shared temporary folder,
// so the user id in the name keeps users apart.
std::filesystem::path default_runtime_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return runtime;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
        return cache;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".cache";
    return std::filesystem::temp_directory_path() / fmt::format("Quen-{}", ::getuid());
}

std::expected<std::filesystem::path, std::string>
instance_dir(const std::filesystem::path& runtime_dir) {
    std::error_code error;
    // The error is dropped because the mkdir below fails and reports it if the parent is still
    // missing.
    std::filesystem::create_directories(runtime_dir, error);
    const auto dir = runtime_dir / "quen";
    // mkdir creates the folder with no group or other access from the start. An existing entry is
    // accepted here and examined below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(system_error("create " + dir.string()));
    struct stat info {};
    // lstat does not follow a symbolic link, so a link with this name fails the folder test even
    // if it points to a folder.
    if (::lstat(dir.c_str(), &info) != 0)
        return std::unexpected(system_error(dir.string()));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::unexpected(fmt::format("{} is not a folder of this user", dir.string()));
    if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(system_error("chmod " + dir.string()));
    return dir;
}

bool peer_is_same_user(int socket_fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, not the peer's message. If they cannot be read, the
    // peer counts as a different user.
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::getuid();
}

std::filesystem::path instance_socket_path(const std::filesystem::path& dir,
                                           std::string_view identifier) {
    return dir / fmt::format("{}.sock", identifier);
}

// Three outcomes: an error string, an empty optional when the lock is held elsewhere, or the lock
// with its listening socket. The lock must come first, because the steps after it remove and
// replace the socket file.
std::expected<std::optional<InstanceLock>, std::string>
InstanceLock::acquire(const std::filesystem::path& dir, std::string_view identifier) {
    const auto lock_path = dir / fmt::format("{}.lock", identifier);
    // The flock lasts as long as a descriptor for this open file does. O_CLOEXEC keeps a program
    // started by this process from inheriting it and holding the lock after we exit.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock)
        return std::unexpected(system_error("open " + lock_path.string()));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<InstanceLock>{};
        return std::unexpected(system_error("lock " + lock_path.string()));
    }
    const auto socket_path = instance_socket_path(dir, identifier);
    const auto address = socket_address(socket_path);
    // The terminator needs one byte, so a path that fills the whole field is refused too. Past
    // this test the address is known to be uncut.
    if (socket_path.native().size() >= sizeof address.sun_path)
        return std::unexpected("socket path too long: " + socket_path.string());
    // Holding the lock, any socket left there is a dead instance's.
    ::unlink(socket_path.c_str());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket)
        return std::unexpected(system_error("socket"));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(system_error("bind " + socket_path.string()));
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(socket.get(), 8) != 0)
        return std::unexpected(system_error("listen"));
    return std::optional<InstanceLock>(InstanceLock(std::move(lock), std::move(socket)));
}

std::expected<Handover, std::string> InstanceLock::receive(int connection_fd,
                                                           std::chrono::milliseconds timeout) {
    if (!peer_is_same_user(connection_fd))
        return std::unexpected("hand-over from another user refused");
    auto body = read_message(connection_fd, timeout);
    if (!body)
        return std::unexpected(body.error());
    auto handover = decode_handover(*body);
    // The acknowledgement goes out only after decoding succeeded. Its own failure is ignored,
    // since the hand-over has already arrived and can still be used.
    if (handover)
        (void)write_all(connection_fd, std::string_view(&kAck, 1));
    return handover;
}

std::expected<void, std::string> send_handover(const std::filesystem::path& dir,
                                               std::string_view identifier,
                                               const Handover& handover) {
    const auto address = socket_address(instance_socket_path(dir, identifier));
    UniqueFd socket;
    for (int attempt = 0;; ++attempt) {
        // Each attempt uses a new socket, because the state of one after a failed connect is
        // unspecified. The move assignment closes the previous one.
        socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket)
            return std::unexpected(system_error("socket"));
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0)
            break;
        // These two errors are what a sender sees between the holder's flock and its listen: no
        // socket file, or nobody listening. 100 pauses of 20 ms make about 2 seconds of retries;
        // other errors end the loop at once.
        if ((errno != ENOENT && errno != ECONNREFUSED) || attempt >= 100)
            return std::unexpected(system_error("connect"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked before sending, so arguments and working folder do not reach a process of another
    // user.
    if (!peer_is_same_user(socket.get()))
        return std::unexpected("the running instance belongs to another user");
    if (auto sent = write_all(socket.get(), encode_handover(handover)); !sent)
        return sent;
    if (!wait_for(socket.get(), POLLIN, std::chrono::seconds(5)))
        return std::unexpected("no acknowledgement from the running instance");
    char ack = 0;
    // A peer that closes without acknowledging makes recv return 0, which is reported as a
    // refusal.
    if (::recv(socket.get(), &ack, 1, 0) != 1 || ack != kAck)
        return std::unexpected("the running instance refused the hand-over");
    return {};
}

} // namespace shell
