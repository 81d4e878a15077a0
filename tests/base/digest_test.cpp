/*
 * Checks the SHA-256 and MD5 digests against known values, first in one call and then streamed.
 * Both tests walk the same table, so a new row is covered by both. The streamed test cuts each
 * input into pieces of changing size and must reach the same hex.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/digest.hpp"

namespace {

using digest::Kind;

// input owns its bytes and length, so a row can hold a NUL; such a row needs the constructor with
// a length, as a bare literal would end at the NUL.
struct Vector {
    Kind kind;
    std::string input;
    std::string_view hex;
};

const Vector kVectors[] = {
    {Kind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {Kind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // Two blocks after padding.
    {Kind::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {Kind::Sha256, std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // Bytes after a NUL count.
    {Kind::Sha256, std::string("a\0b", 3),
     "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    {Kind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {Kind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {Kind::Md5, std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
};

TEST(Digest, OneShotGivesTheKnownLowerCaseHex) {
    for (const auto& v : kVectors)
        EXPECT_EQ(digest::hex(v.kind, v.input), v.hex) << v.input.substr(0, 20);
}

// Pieces of 0, 1, 2, … bytes cross the 64-byte blocks at every offset.
TEST(Digest, StreamedInUnevenPiecesEqualsOneShot) {
    for (const auto& v : kVectors) {
        digest::Stream stream(v.kind);
        std::string_view rest = v.input;
        // Sizes run from 0 to 130 and start over; "abc" goes in as 0, 1 and 2 bytes. min() cuts
        // the last piece to what is left.
        for (std::size_t piece = 0; !rest.empty(); piece = (piece + 1) % 131) {
            auto n = std::min(piece, rest.size());
            stream.update(rest.substr(0, n));
            rest.remove_prefix(n);
        }
        // An empty update just before finish() must leave the digest unchanged; for the empty
        // inputs it is the only update.
        stream.update({});
        EXPECT_EQ(stream.finish(), v.hex) << v.input.substr(0, 20);
    }
}

} // namespace
