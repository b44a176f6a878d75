// Which paths count as credentials or keys.
#include <gtest/gtest.h>

#include <string>

#include "MiratCore/Queue/SecretPaths.hpp"

using mirat::SecretPaths::isSecret;

TEST(SecretPathsTest, NamesFoldersPrefixesAndExtensions) {
    struct Case {
        std::string path;
        bool secret;
    };
    const Case cases[] = {
        {"config/.env", true},
        {".env.local", true},
        {"my.env", false},
        {".environment", false},
        {".envrc", true},
        {"keys/id_rsa.pub", true},  // key prefix
        {"keys/my_id_rsa", false},  // a prefix only at the start of a component
        {"certs/server.PEM", true},  // lowercased first
        {"CREDENTIALS.JSON", true},
        {"home/.config/gh/hosts.yml", true},
        {"home/.config//gh", true},  // empty components are dropped
        {"home/.config/ghostty/config", false},
        {"home/gh/.config", false},
        {"a/.SSH/notes.txt", true},  // a secret folder anywhere
        {"Keychains/readme.md", true},
        {"x/login.keychain-db", true},  // the text after the last period
        {"x.key/readme.md", false},  // extensions of the last component only
        {"notes.pem.txt", false},
        {"build.p8", true},
        {"pem", false},
        {".pem", true},
        {"server.\u212AEY", true},  // KELVIN SIGN lowercases to k
        {"", false},
        {"///", false},
        {"src/main.c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSecret(c.path), c.secret) << '"' << c.path << '"';
}
