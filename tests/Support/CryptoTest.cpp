/*
 * Checks hashing, identifiers and Base64 against fixed answers first, and then by properties that
 * need no table. The in-memory SHA-256 is pinned by known digests, which lets the file test use it
 * as its reference. Base64 is likewise pinned by known pairs before the round trips, which alone
 * would not notice an encoder and decoder sharing one mistake.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Support/Crypto.hpp"
#include "TestSupport.hpp"

namespace crypto = support::crypto;

TEST(Crypto, Sha256KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The lengths matter to SHA-256's 64-byte blocks: 56 bytes plus the padding's 9 make 65, which
    // spills into a second block, while 1000000 is exactly 15625 blocks. The last input has its
    // length given, so the NUL does not end it.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::hex(crypto::sha256(c.input)), c.digest) << "input of " << c.input.size() << " bytes";
    }
}

TEST(Crypto, Sha256FileStreamsWholeFileAndFailsOnUnreadable) {
    testsupport::TempDir dir;
    // Longer than one read buffer and not a multiple of it.
    std::string content;
    // As 7 is odd, every 256 bytes in a row hold each byte value once, NUL included.
    for (int i = 0; i < 200001; ++i) content.push_back(static_cast<char>(i * 7 % 256));
    const std::string file = dir.path() + "/blob.bin";
    testsupport::writeText(file, content);

    auto digest = crypto::sha256File(file);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, crypto::sha256(content));

    // An empty file is a success with the digest of no bytes, unlike a missing one.
    testsupport::writeText(dir.path() + "/empty", "");
    EXPECT_EQ(crypto::hex(*crypto::sha256File(dir.path() + "/empty")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    EXPECT_FALSE(crypto::sha256File(dir.path() + "/missing").has_value());
    EXPECT_FALSE(crypto::sha256File(dir.path()).has_value());  // a folder is not a file
}

// XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX with upper-case hexadecimal digits and Y one of 8, 9, A, B.
bool isUpperV4(const std::string& id) {
    // Also keeps the indexes 14 and 19 below within the text.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos;
}

TEST(Crypto, UuidIsUpperCaseVersion4AndUnique) {
    // The checker itself is tried first, on one identifier in both cases of letters.
    EXPECT_FALSE(isUpperV4("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    EXPECT_TRUE(isUpperV4("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = crypto::uuid();
        ASSERT_TRUE(isUpperV4(id)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeat would leave 999.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Crypto, Base64KnownVectors) {
    // The last pair has bits 000000 001111 1111, filled up to 0, 15 and 60: A, P and 8, then one
    // pad.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff", 2), "AP8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(crypto::base64Encode(plain), encoded);
        auto decoded = crypto::base64Decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, plain) << encoded;
    }
}

TEST(Crypto, Base64RoundTripsEveryByteAtEveryLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lengths 0 to 8 come one by one, meeting each remainder by 3, then the steps widen: 10, 12,
    // 14, 16, 19.
    for (size_t len = 0; len <= all.size(); len += 1 + len / 8) {
        // Taken from the end, so even short parts hold bytes above 127: length 2 gives FE FF.
        std::string part = all.substr(all.size() - len);
        auto back = crypto::base64Decode(crypto::base64Encode(part));
        ASSERT_TRUE(back.has_value()) << len;
        EXPECT_EQ(*back, part) << len;
    }
}

TEST(Crypto, Base64RejectsMalformedText) {
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zm=v", "=Zm9", "Zm9v====", "Zm!v", "Zm9v\n",
                            " Zm9v", "Zm9v ", "Zm 9v", "Zm9-", "Zm9_", "Zg==Zg=="}) {
        EXPECT_FALSE(crypto::base64Decode(bad).has_value()) << '"' << bad << '"';
    }
    // Needs its length given: as a plain literal it would stop at the NUL and be just "Zm".
    EXPECT_FALSE(crypto::base64Decode(std::string("Zm\0v", 4)).has_value());
}
