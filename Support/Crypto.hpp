#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::crypto {

using Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 for callers that read the input themselves and must see their own read
// errors. Throws support::Error only if OpenSSL itself fails.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far; the hasher is then spent.
    Digest finish();

private:
    void* ctx_;  // EVP_MD_CTX, kept out of this header
};

Digest sha256(std::string_view bytes);
// Streams the file; nothing when it cannot be read.
std::optional<Digest> sha256File(const std::string& path);
// 64 lowercase hexadecimal digits.
std::string hex(const Digest& digest);

// A random version-4 UUID in upper-case text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuid();

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace support::crypto
