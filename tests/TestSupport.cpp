#include "TestSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "MiratCore/Foundation/MiratStore.hpp"

namespace testsupport {

namespace fs = std::filesystem;

void resetStoreFolder() { mirat::MiratStore::resetFolderForTesting(); }

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velko-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(made).string();
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempHome::SetUp() {
    std::string tmpl = (fs::temp_directory_path() / "velko-home-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    ASSERT_NE(made, nullptr);
    root = fs::canonical(made).string();
    home = root + "/home";
    store = root + "/store";
    fs::create_directories(home);
    if (const char* h = std::getenv("HOME")) hadHome_ = true, oldHome_ = h;
    if (const char* s = std::getenv("VELMIRAT_STORE_DIR")) hadStore_ = true, oldStore_ = s;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELMIRAT_STORE_DIR", store.c_str(), 1);
    resetStoreFolder();
}

void TempHome::TearDown() {
    if (hadHome_) ::setenv("HOME", oldHome_.c_str(), 1); else ::unsetenv("HOME");
    if (hadStore_) ::setenv("VELMIRAT_STORE_DIR", oldStore_.c_str(), 1); else ::unsetenv("VELMIRAT_STORE_DIR");
    resetStoreFolder();
    std::error_code ec;
    fs::remove_all(root, ec);
}

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testsupport
