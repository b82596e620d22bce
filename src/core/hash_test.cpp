#include "core/hash.h"

#include <gtest/gtest.h>

namespace {

// Digests pinned from the standard's test vectors, so that a broken digest
// (or a broken hex encoding) fails here and not only against itself.
TEST(Sha256, StandardTestVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(core::sha256Hex(c.input), c.digest);
        // The same through the streaming interface, in uneven pieces.
        core::Sha256 sha;
        for (std::size_t i = 0; i < c.input.size(); i += 4093) sha.update(std::string_view(c.input).substr(i, 4093));
        EXPECT_EQ(sha.hexDigest(), c.digest);
    }
}

}  // namespace
