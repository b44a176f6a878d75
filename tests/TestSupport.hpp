#pragma once
// Shared test helpers: every test that touches files runs inside a fresh temporary home folder.
#include <gtest/gtest.h>

#include <map>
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

// Runs a program as the ordinary user kOrdinaryUser through setpriv, with these environment entries
// added, for tests that run as root but need what that user may not do refused. False (the test skips)
// when the test does not run as root or there is no setpriv; else the program's output and status.
inline constexpr unsigned kOrdinaryUser = 65534;
bool canRunAsOrdinaryUser();
struct UserRun {
    int exitCode = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
};
UserRun runAsOrdinaryUser(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment);
// Gives the tree to kOrdinaryUser and lets every user through the folders above it up to the root.
void giveToOrdinaryUser(const std::string& tree);

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);

}  // namespace testsupport
