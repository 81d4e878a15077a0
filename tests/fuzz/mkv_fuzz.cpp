// The Matroska reader over an in-memory file: the input goes into a memfd, which the reader
// opens by its /proc path as it would open a video. The first byte is the track number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "subtitles/subcues.hpp"

namespace {

int memory_file() {
    static const int fd = [] {
        int created = ::memfd_create("quen-fuzz-mkv", MFD_CLOEXEC);
        if (created < 0)
            std::abort();
        return created;
    }();
    return fd;
}

bool fill(int fd, const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd, 0) != 0)
        return false;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    int fd = memory_file();
    if (!fill(fd, data + 1, size - 1))
        std::abort();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    (void)subcues::read_mkv_track(path, data[0] % 4);
    return 0;
}
