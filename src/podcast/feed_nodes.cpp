#include "podcast/feed_nodes.hpp"

namespace podcast {
namespace {

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Past the end of `close` at or after `from`; the end of the text when it never comes.
std::size_t after(std::string_view text, std::size_t from, std::string_view close) {
    std::size_t at = text.find(close, from);
    return at == std::string_view::npos ? text.size() : at + close.size();
}

// Counts the attributes of the start tag at `from` (just after its name's first character)
// and gives the position after its '>'.
std::size_t start_tag(std::string_view text, std::size_t from, std::size_t& nodes) {
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '=') {
            ++nodes;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return text.size();
}

} // namespace

std::size_t count_feed_nodes(std::string_view text, std::size_t limit) {
    std::size_t nodes = 0;
    std::size_t pos = 0;
    while (pos < text.size() && nodes <= limit) {
        std::size_t open = text.find('<', pos);
        std::size_t end = open == std::string_view::npos ? text.size() : open;
        for (std::size_t i = pos; i < end; ++i)
            if (!is_xml_space(text[i])) {
                ++nodes; // a text run
                break;
            }
        if (open == std::string_view::npos)
            break;
        std::string_view rest = text.substr(open);
        if (rest.starts_with("<!--")) {
            pos = after(text, open + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            ++nodes;
            pos = after(text, open + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            pos = after(text, open + 2, "?>");
        } else if (rest.starts_with("</") || rest.starts_with("<!")) {
            pos = after(text, open + 2, ">");
        } else {
            ++nodes; // an element
            pos = start_tag(text, open + 1, nodes);
        }
    }
    return nodes;
}

} // namespace podcast
