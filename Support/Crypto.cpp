/*
 * Computes SHA-256 digests, renders them as hex, makes random UUIDs and converts to and from
 * Base64, with OpenSSL supplying the hashing, the random bytes and the Base64 blocks. A Sha256
 * object takes its input through update calls and is then closed by one finish. Hashing bytes in
 * memory and making a UUID throw Error when OpenSSL fails, whereas sha256File and base64Decode
 * report failure, unusable input included, as an empty optional.
 */
#include "Support/Crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Support/Error.hpp"

namespace support::crypto {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct FileClose {
    // unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Leaves out "=", which base64Decode accepts by position only.
bool isBase64Char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw Error("SHA-256 failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
        throw Error("SHA-256 failed");
}

Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    // Finalizing ends the context's use: another update or finish would need it initialised again,
    // which only the constructor does.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length) != 1 || length != digest.size())
        throw Error("SHA-256 failed");
    return digest;
}

Digest sha256(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        throw Error("SHA-256 failed");
    return digest;
}

std::optional<Digest> sha256File(const std::string& path) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::unique_ptr<char[]> buffer(new char[1 << 16]);
    for (;;) {
        size_t n = std::fread(buffer.get(), 1, 1 << 16, file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.get(), n) != 1) return std::nullopt;
        // A file of exactly 65536 bytes gives one full read, then an empty one that ends the loop;
        // an empty file gets the digest of no bytes.
        if (n < (1 << 16)) {
            // A short read is either the end or an error (a folder, an I/O failure).
            if (std::ferror(file.get())) return std::nullopt;
            break;
        }
    }
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    return digest;
}

std::string hex(const Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (auto b : digest) {
        // The high half comes first: 0xAF becomes "af".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string uuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw Error("no random bytes for a UUID");
    // The low four random bits stay: 0xAB becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 4 bytes need 8 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock takes an int length; encode in slices that are a multiple of 3 bytes.
    constexpr size_t slice = 3 * (1 << 20);
    size_t written = 0;
    for (size_t at = 0; at < bytes.size(); at += slice) {
        size_t n = std::min(slice, bytes.size() - at);
        int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                                reinterpret_cast<const unsigned char*>(bytes.data()) + at, static_cast<int>(n));
        // The count leaves out the NUL, so the next slice overwrites it and the final resize cuts
        // the last one.
        written += static_cast<size_t>(w);
    }
    out.resize(written);
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // Strict: whole groups of four, the alphabet only, "=" only as the final one or two characters.
    // EVP_DecodeBlock alone would skip surrounding blanks and count padding as zero bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    if (text.empty()) return std::string();
    size_t padding = 0;
    // At least four characters are present here, so looking back two stays in range. A third "="
    // is not counted and fails the alphabet check below.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Char(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    // A multiple of four keeps groups whole across slices, and the size fits the int length.
    constexpr size_t slice = 4 * (1 << 20);
    size_t written = 0;
    for (size_t at = 0; at < text.size(); at += slice) {
        size_t n = std::min(slice, text.size() - at);
        int w = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                                reinterpret_cast<const unsigned char*>(text.data()) + at, static_cast<int>(n));
        if (w < 0) return std::nullopt;
        written += static_cast<size_t>(w);
    }
    // "TQ==" decodes to three bytes, of which the two that stand for padding are cut, leaving "M".
    out.resize(written - padding);
    return out;
}

}  // namespace support::crypto
