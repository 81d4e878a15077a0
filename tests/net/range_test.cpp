/*
 * Checks how the answer to a resumed download is judged, from its status, the offset asked for and
 * its Content-Range header, and when that header's text is usable at all. The two steps fit
 * together: a header that is not passed on counts as absent, which turns a 206 into a restart. No
 * request is sent; the inputs are written out in the tests.
 */
#include <gtest/gtest.h>

#include "net/net.hpp"

namespace {

using net::RangeCheck;

// The offset is the number of bytes already held, and a missing content_range means that there was
// no usable header. The expected value pairs the action with the status, which it repeats
// unchanged.
struct RangeCase {
    std::uint16_t status;
    std::uint64_t offset;
    std::optional<std::string_view> content_range;
    RangeCheck expected;
};

TEST(CheckRangeResponse, ClassifiesEveryAnswer) {
    // A 206 is appended only if its range starts at a non-zero offset equal to ours and a total or
    // * follows the slash. Spaces are optional and one plus sign is accepted, so "+100" reads as
    // 100 but "++100" does not. The unit is case-sensitive. The twenty nines exceed 64 bits and
    // count as unreadable, not as a wrapped number. Other 2xx answers restart; a 416 at offset 0
    // fails, since there is no partial file to judge.
    const auto cases = std::to_array<RangeCase>({
        {206, 100, "bytes 100-199/200", {RangeCheck::Append, 206}},
        {206, 100, "bytes 100-199/*", {RangeCheck::Append, 206}},
        {206, 100, "  bytes 100 - 199 / 200 \t", {RangeCheck::Append, 206}},
        {206, 100, "bytes100-199/200", {RangeCheck::Append, 206}},
        {206, 100, "bytes +100-199/200", {RangeCheck::Append, 206}},
        {206, 100, "bytes 0-199/200", {RangeCheck::Restart, 206}},
        {206, 100, "Bytes 100-199/200", {RangeCheck::Restart, 206}},
        {206, 100, "bytes=100-199/200", {RangeCheck::Restart, 206}},
        {206, 100, "bytes 100-199", {RangeCheck::Restart, 206}},
        {206, 100, "bytes 100/200", {RangeCheck::Restart, 206}},
        {206, 100, "bytes -199/200", {RangeCheck::Restart, 206}},
        {206, 100, "bytes ++100-199/200", {RangeCheck::Restart, 206}},
        {206, 100, "bytes 99999999999999999999-1/2", {RangeCheck::Restart, 206}},
        {206, 100, std::nullopt, {RangeCheck::Restart, 206}},
        {206, 0, "bytes 0-199/200", {RangeCheck::Restart, 206}},
        {200, 100, std::nullopt, {RangeCheck::Restart, 200}},
        {204, 100, std::nullopt, {RangeCheck::Restart, 204}},
        {416, 0, std::nullopt, {RangeCheck::Failed, 416}},
        {404, 100, std::nullopt, {RangeCheck::Failed, 404}},
        {302, 100, std::nullopt, {RangeCheck::Failed, 302}},
        {100, 100, std::nullopt, {RangeCheck::Failed, 100}},
        {500, 100, "bytes 100-199/200", {RangeCheck::Failed, 500}},
        // 416 passes for "complete" only when the stated total is what the partial file holds.
        {416, 200, "bytes */200", {RangeCheck::AlreadyComplete, 416}},
        {416, 200, " bytes */ 200 ", {RangeCheck::AlreadyComplete, 416}},
        {416, 100, "bytes */200", {RangeCheck::Discard, 416}},
        {416, 300, "bytes */200", {RangeCheck::Discard, 416}},
        {416, 100, "bytes */*", {RangeCheck::Discard, 416}},
        {416, 100, std::nullopt, {RangeCheck::Discard, 416}},
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " offset " << c.offset << " range "
                                        << c.content_range.value_or("(none)"));
        EXPECT_EQ(net::check_range_response(c.status, c.offset, c.content_range), c.expected);
    }
}

TEST(CheckRangeResponse, OnlyVisibleAsciiContentRangeIsPassedOn) {
    net::Head head;
    head.headers = {{"Content-Range", "bytes 1-2/3"}};
    EXPECT_EQ(net::visible_content_range(head), "bytes 1-2/3");
    // Header names match in any case, and a tab is allowed although it is not a visible character.
    head.headers = {{"content-range", "bytes\t1-2/3"}};
    EXPECT_EQ(net::visible_content_range(head), "bytes\t1-2/3");
    // DEL is ASCII but not visible, so the whole value is dropped and not just that character.
    head.headers = {{"Content-Range", "bytes 1-2/3\x7f"}};
    EXPECT_EQ(net::visible_content_range(head), std::nullopt);
    head.headers = {{"Content-Range", "bytes \xc3\xa9-2/3"}};
    EXPECT_EQ(net::visible_content_range(head), std::nullopt);
    head.headers = {};
    EXPECT_EQ(net::visible_content_range(head), std::nullopt);
}

} // namespace
