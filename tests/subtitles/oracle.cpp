/*
 * Gives the subtitle tests their reference results and scratch files: text is encoded with iconv,
 * decoded by running Node through the shell, and passed through files in temporary folders.
 * node_decode makes its own TempDir, which vanishes on return, so the output is read into a string
 * before that.
 */
#include "oracle.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <iconv.h>
#include <unistd.h>

#include "tests/support/test_paths.hpp"

namespace oracle {

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quen-subs-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// The build's Node, not the one on PATH: Debian 12's own lacks labels the pinned one knows.
std::string node_command() {
    return "'" + std::string(QUEN_TEST_NODE) + "'";
}

} // namespace

bool have_node() {
    return std::system((node_command() + " -e 0 >/dev/null 2>&1").c_str()) == 0;
}

std::optional<std::string> node_decode(std::string_view label, std::string_view bytes) {
    TempDir dir;
    write_file(dir / "in", bytes);
    // With -e, process.argv[1] is the first argument after the script, so label, input path and
    // output path are 1, 2 and 3. An unknown label makes TextDecoder throw; Node then exits with a
    // failure and the result is nullopt.
    std::string script = "const fs=require('fs');const d=new TextDecoder(process.argv[1],"
                         "{ignoreBOM:true});fs.writeFileSync(process.argv[3],"
                         "d.decode(fs.readFileSync(process.argv[2])));";
    std::string command = node_command() + " -e \"" + script + "\" '" + std::string(label) + "' '" +
                          (dir / "in").string() + "' '" + (dir / "out").string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    return read_file(dir / "out");
}

std::string iconv_encode(std::string_view text, const char* encoding) {
    iconv_t cd = iconv_open(encoding, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv_open");
    // Room for four bytes per input byte plus 16, so 3 bytes get 28; out_left then tells how much
    // went unused and is cut off.
    std::string out(text.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1))
        throw std::runtime_error("iconv failed");
    out.resize(out.size() - out_left);
    return out;
}

} // namespace oracle
