#pragma once
// Splitting subtitle text into lines: at LF, a CR right before it removed with it. Lines are
// produced one at a time, so no file costs a table of all its lines.
#include <cstddef>
#include <string_view>
#include <utility>

namespace subcues {

class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    // Where the next line starts.
    std::size_t offset() const { return pos_; }
    // The next line, without taking it.
    std::string_view peek() const { return line_at(pos_).first; }
    std::string_view next() {
        auto [line, after] = line_at(pos_);
        pos_ = after;
        return line;
    }

  private:
    // The line that starts at `at` and where the line after it starts.
    std::pair<std::string_view, std::size_t> line_at(std::size_t at) const {
        if (at >= text_.size())
            return {{}, text_.size()};
        std::size_t lf = text_.find('\n', at);
        if (lf == std::string_view::npos)
            return {text_.substr(at), text_.size()};
        std::size_t end = lf > at && text_[lf - 1] == '\r' ? lf - 1 : lf;
        return {text_.substr(at, end - at), lf + 1};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The lines of `text`, for a range-for.
class split_lines {
  public:
    explicit split_lines(std::string_view text) : text_(text) {}
    struct End {};
    class Iterator {
      public:
        explicit Iterator(std::string_view text) : reader_(text) { advance(); }
        std::string_view operator*() const { return line_; }
        Iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(End) const { return at_end_; }

      private:
        void advance() {
            at_end_ = reader_.done();
            if (!at_end_)
                line_ = reader_.next();
        }
        LineReader reader_;
        std::string_view line_;
        bool at_end_ = false;
    };
    Iterator begin() const { return Iterator(text_); }
    End end() const { return {}; }

  private:
    std::string_view text_;
};

// The end a reader gives a cue: its computed end when that lies after the start.
inline double clamp_end(double start, double end) {
    return end > start ? end : start;
}

} // namespace subcues
