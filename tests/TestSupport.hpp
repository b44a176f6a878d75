#pragma once
// Shared test helpers: every test that touches files runs inside a fresh temporary home folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Makes a fresh temporary folder, points HOME and VELMIRAT_STORE_DIR into it (the store at
// <tmp>/store), unsets XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME so that the suite's folders
// follow the temporary home, and restores all of them afterwards. The store's cached folder is
// forgotten both ways.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string root;   // the temporary folder
    std::string home;   // root + "/home"
    std::string store;  // root + "/store"

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes a temporary folder that is removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Folder of the fake external tools used by tests.
inline std::string testBinDir() { return VELKO_TEST_BIN_DIR; }

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);

}  // namespace testsupport
