// The languages that a SAMI style block gives its classes, found in one pass over the block
// for all classes at once: a file with many classes and a large style block would otherwise
// be searched once per class.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "subtitles/smi.hpp"

namespace smi {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
// Language codes and names are short; a value running on for megabytes would be copied
// into every class and every track title that uses it.
constexpr std::size_t kMaxValueChars = 256;

// Aho-Corasick over ASCII-lower-cased patterns: the first position of each pattern in a
// text, in one pass over the text.
class FirstMatches {
  public:
    explicit FirstMatches(const std::vector<std::string>& patterns) {
        for (const auto& p : patterns)
            ends_.push_back(insert(p));
        link();
    }

    // The first position of each pattern in `text`, compared without ASCII case; kNone when
    // a pattern does not occur (or is empty).
    std::vector<std::size_t> find(std::string_view text) const {
        std::vector<std::size_t> last_byte(nodes_.size(), kNone);
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = step(state, static_cast<unsigned char>(text::ascii_lower(text[i])));
            std::uint32_t u = nodes_[state].terminal ? state : nodes_[state].out;
            // A node already seen had its whole output chain seen with it.
            for (; u != kNoNode && last_byte[u] == kNone; u = nodes_[u].out)
                last_byte[u] = i;
        }
        std::vector<std::size_t> first;
        for (std::uint32_t node : ends_) {
            std::size_t end = last_byte[node];
            first.push_back(node == 0 || end == kNone ? kNone : end + 1 - nodes_[node].depth);
        }
        return first;
    }

  private:
    struct Node {
        std::uint32_t parent = 0;
        unsigned char byte = 0;
        std::uint32_t depth = 0;
        std::uint32_t fail = 0;
        std::uint32_t out = kNoNode; // nearest terminal node down the fail chain
        bool terminal = false;
    };

    static std::uint64_t key(std::uint32_t node, unsigned char c) {
        return std::uint64_t{node} << 8 | c;
    }
    std::uint32_t edge(std::uint32_t node, unsigned char c) const {
        auto it = edges_.find(key(node, c));
        return it == edges_.end() ? kNoNode : it->second;
    }
    std::uint32_t step(std::uint32_t state, unsigned char c) const {
        for (;;) {
            if (std::uint32_t next = edge(state, c); next != kNoNode)
                return next;
            if (state == 0)
                return 0;
            state = nodes_[state].fail;
        }
    }

    std::uint32_t insert(std::string_view pattern) {
        std::uint32_t node = 0;
        for (char ch : pattern) {
            auto c = static_cast<unsigned char>(text::ascii_lower(ch));
            std::uint32_t next = edge(node, c);
            if (next == kNoNode) {
                next = static_cast<std::uint32_t>(nodes_.size());
                nodes_.push_back({node, c, nodes_[node].depth + 1});
                edges_.emplace(key(node, c), next);
            }
            node = next;
        }
        nodes_[node].terminal = node != 0;
        return node;
    }

    // Fail links in order of depth, so every node's fail target is linked before it.
    void link() {
        std::vector<std::uint32_t> order(nodes_.size());
        for (std::uint32_t k = 0; k < order.size(); ++k)
            order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return nodes_[a].depth < nodes_[b].depth;
        });
        for (std::uint32_t w : order) {
            Node& n = nodes_[w];
            if (n.depth < 2)
                continue;
            n.fail = step(nodes_[n.parent].fail, n.byte);
            const Node& f = nodes_[n.fail];
            n.out = f.terminal ? n.fail : f.out;
        }
    }

    std::vector<Node> nodes_{1};
    std::unordered_map<std::uint64_t, std::uint32_t> edges_;
    std::vector<std::uint32_t> ends_; // the node of each pattern
};

std::vector<std::size_t> positions_of(std::string_view text, std::string_view needle) {
    std::vector<std::size_t> out;
    for (auto at = find_ci(text, needle, 0); at; at = find_ci(text, needle, *at + 1))
        out.push_back(*at);
    return out;
}

std::size_t first_at_or_after(const std::vector<std::size_t>& sorted, std::size_t from) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), from);
    return it == sorted.end() ? kNone : *it;
}

// The style block's landmarks, each found once; a rule is then read by binary searches.
class StyleIndex {
  public:
    explicit StyleIndex(std::string_view style)
        : style_(style), braces_(positions_of(style, "}")), semicolons_(positions_of(style, ";")),
          langs_(positions_of(style, "lang")), names_(positions_of(style, "name")) {}

    // Rule 1 of class_language for the rule starting at `at`.
    StyleLanguage language(std::size_t at) {
        std::size_t brace = first_at_or_after(braces_, at);
        std::size_t rule_end = brace == kNone ? style_.size() : brace;
        std::size_t lang = property(langs_, at, rule_end);
        if (lang == kNone)
            return std::nullopt;
        std::string_view value = value_at(lang, rule_end);
        std::string code = text::ascii_lower(value.substr(0, value.find_first_of("_-")));
        if (code.empty())
            return std::nullopt;
        std::size_t name = property(names_, at, rule_end);
        std::string_view label = name == kNone ? std::string_view() : value_at(name, rule_end);
        return std::pair{code, label.empty() ? language_label(code) : std::string(label)};
    }

  private:
    // The first occurrence of a property name that lies wholly within [at, rule_end).
    static std::size_t property(const std::vector<std::size_t>& sorted, std::size_t at,
                                std::size_t rule_end) {
        std::size_t p = first_at_or_after(sorted, at);
        return p != kNone && p + 4 <= rule_end ? p : kNone;
    }

    // style_value after the four letters at `name`. Its rule end is the first '}' after
    // `name` whichever rule holds it, so the value depends on `name` alone and is kept.
    std::string_view value_at(std::size_t name, std::size_t rule_end) {
        if (auto it = values_.find(name); it != values_.end())
            return it->second;
        std::size_t from = name + 4;
        while (from < rule_end && (style_[from] == ':' || style_[from] == ' '))
            ++from;
        std::string_view value;
        if (from < rule_end) {
            std::size_t semicolon = first_at_or_after(semicolons_, from);
            std::size_t stop = std::min(semicolon == kNone ? rule_end : semicolon, rule_end);
            value = text::trim_start(style_.substr(from, stop - from));
            value = text::trim_end(unicode::prefix_chars(value, kMaxValueChars));
        }
        values_.emplace(name, value);
        return value;
    }

    std::string_view style_;
    std::vector<std::size_t> braces_, semicolons_, langs_, names_;
    std::unordered_map<std::size_t, std::string_view> values_;
};

} // namespace

std::vector<StyleLanguage> style_languages(std::string_view style,
                                           const std::vector<std::string_view>& names) {
    std::vector<std::string> patterns;
    for (std::string_view n : names) {
        std::string& p = patterns.emplace_back(1, '.');
        p.append(n);
    }
    std::vector<std::size_t> rules = FirstMatches(patterns).find(style);
    StyleIndex index(style);
    std::vector<StyleLanguage> out;
    for (std::size_t at : rules)
        out.push_back(at == kNone ? std::nullopt : index.language(at));
    return out;
}

} // namespace smi
