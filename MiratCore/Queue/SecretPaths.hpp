#pragma once
// Paths that name credentials or keys, which must never leave this Mac in a project snapshot. Every
// list is compared with the path already lowercased.
#include <array>
#include <string_view>

namespace mirat::SecretPaths {

// Any component.
inline constexpr std::array<std::string_view, 6> folders{".aws", ".ssh", ".gnupg", ".docker", ".kube", "keychains"};
// Consecutive components anywhere in the path.
inline constexpr std::array<std::array<std::string_view, 2>, 1> sequences{{{".config", "gh"}}};
// Any component.
inline constexpr std::array<std::string_view, 13> names{
    ".envrc", ".netrc", ".dev.vars", ".npmrc", ".pypirc", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa",
    "credentials.json", ".git-credentials", "authorized_keys", "known_hosts"};
// The start of any component (id_rsa.pub, id_ed25519-work, ...).
inline constexpr std::array<std::string_view, 4> keyPrefixes{"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"};
// The extension of the last component only.
inline constexpr std::array<std::string_view, 10> extensions{
    "p8", "p12", "pfx", "pem", "key", "keychain", "keychain-db", "mobileprovision", "jks", "keystore"};

// True when the path must not leave the Mac: a secret folder or file name anywhere in it, ".env" or
// ".env.<anything>", a key file prefix, or a key or certificate extension on its last component.
bool isSecret(std::string_view path);

}  // namespace mirat::SecretPaths
