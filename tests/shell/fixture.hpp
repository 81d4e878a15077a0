#pragma once
// A stored-file table built in the test from plain texts.
#include <algorithm>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "shell/assets.hpp"

namespace shell::testing {

struct PlainFile {
    std::string path;
    std::string text;
    std::string script_sources = {}; // as the page build writes them
};

class TableFixture {
  public:
    explicit TableFixture(std::vector<PlainFile> files) {
        std::ranges::sort(files, {}, &PlainFile::path);
        compressed_.reserve(files.size());
        for (auto& file : files) {
            // BrotliEncoderCompress reads size as the room in the buffer and overwrites it with
            // the bytes written, hence the resize afterwards.
            std::string out(BrotliEncoderMaxCompressedSize(file.text.size()) + 16, '\0');
            std::size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, file.text.size(),
                                  reinterpret_cast<const std::uint8_t*>(file.text.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
            out.resize(size);
            compressed_.push_back(std::move(out));
        }
        // Both vectors are complete before a row is made, so no string moves once a pointer to its
        // bytes is taken.
        files_ = std::move(files);
        for (std::size_t i = 0; i < files_.size(); ++i)
            table_.push_back({files_[i].path, "",
                              reinterpret_cast<const unsigned char*>(compressed_[i].data()),
                              compressed_[i].size(), files_[i].text.size(),
                              files_[i].script_sources});
    }

    std::span<const StoredFile> table() const { return table_; }

  private:
    std::vector<PlainFile> files_;
    std::vector<std::string> compressed_;
    std::vector<StoredFile> table_;
};

} // namespace shell::testing
