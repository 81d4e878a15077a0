// A stand-in for yt-dlp and Deno. What it does is written in a trailer after its own bytes
// (the tests copy it, pad it with zeros and append the trailer), so it keeps its behaviour
// under whatever name it is installed.
//   out=<text>      printed for --version; \r and \n are escapes
//   exit=<n>        exit code for --version
//   hang=1          never ends
//   json=<url>      for -J: a video whose stream is <url>
//   answer=<path>   for -J: that file's bytes, as they are
//   record=<path>   every run's arguments are appended there, one per line
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, std::string> trailer() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    std::map<std::string, std::string> out;
    auto at = bytes.rfind("\nQUENFAKE\n");
    if (at == std::string::npos)
        return out;
    std::istringstream lines(bytes.substr(at + 10));
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
            out += s[i + 1] == 'n' ? '\n' : '\r';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    auto t = trailer();
    if (t.count("record")) {
        std::ofstream rec(t["record"], std::ios::app);
        for (int i = 1; i < argc; ++i)
            rec << argv[i] << '\n';
        rec << "--end--\n";
    }
    if (t.count("hang"))
        for (;;)
            pause();
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "-J" && t.count("answer")) {
            std::ifstream in(t["answer"], std::ios::binary);
            std::fputs(std::string(std::istreambuf_iterator<char>(in), {}).c_str(), stdout);
            return 0;
        }
        if (std::string(argv[i]) == "-J" && t.count("json")) {
            std::printf("{\"id\":\"fake\",\"title\":\"Fake video\",\"extractor\":\"generic\","
                        "\"webpage_url\":\"http://127.0.0.1/watch\",\"url\":\"%s\","
                        "\"protocol\":\"http\",\"ext\":\"mp4\"}\n",
                        t["json"].c_str());
            return 0;
        }
    }
    std::fputs(unescape(t["out"]).c_str(), stdout);
    return t.count("exit") ? std::atoi(t["exit"].c_str()) : 0;
}
