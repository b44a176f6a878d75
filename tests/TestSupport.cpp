/*
 * Gives tests disposable folders and files, a redirected home, and a way to run a program with an
 * ordinary user's rights while the test itself is root. TempHome copies the environment values
 * before overwriting them, and its teardown puts them back before the folder is deleted. The
 * store's cached folder is dropped right after each of these environment changes, so a later
 * lookup cannot keep a path from the other environment. A test that needs refusals asks
 * canRunAsOrdinaryUser first, then hands its tree over, then runs the program.
 */
#include "TestSupport.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Spawn.hpp"

namespace testsupport {

namespace fs = std::filesystem;

void resetStoreFolder() { mirat::MiratStore::resetFolderForTesting(); }

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string that outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "velko-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    // Symbolic links in the temporary path are resolved here, so the path compares equal to one
    // that a program has resolved itself.
    path_ = fs::canonical(made).string();
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempHome::SetUp() {
    std::string tmpl = (fs::temp_directory_path() / "velko-home-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // A failure returns from SetUp at once. TearDown still runs, but then finds saved_ and root
    // empty, so it restores nothing and deletes nothing.
    ASSERT_NE(made, nullptr);
    root = fs::canonical(made).string();
    home = root + "/home";
    store = root + "/store";
    fs::create_directories(home);
    saved_.clear();
    for (const char* name : {"HOME", "VELMIRAT_STORE_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const char* value = std::getenv(name);
        // The value is copied because later setenv calls may invalidate getenv's pointer. An unset
        // variable becomes nullopt, which keeps it distinct from one set to an empty string.
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VELMIRAT_STORE_DIR", store.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
    resetStoreFolder();
}

void TempHome::TearDown() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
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
    // A file that cannot be opened yields an empty string, the same as an empty file.
    ss << in.rdbuf();
    return ss.str();
}

bool canRunAsOrdinaryUser() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

UserRun runAsOrdinaryUser(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment) {
    const std::string id = std::to_string(kOrdinaryUser);
    // setpriv reads its own options first; from the program's name on, everything belongs to the
    // program. Clearing the groups keeps root's supplementary groups from granting extra access.
    std::vector<std::string> all{"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
    all.insert(all.end(), args.begin(), args.end());
    support::spawn::Options options;
    options.environment = environment;
    const auto result = support::spawn::run("/usr/bin/setpriv", all, std::chrono::minutes(5), options);
    return {result.exitCode, result.stdoutText, result.stderrText};
}

void giveToOrdinaryUser(const std::string& tree) {
    // lchown changes a symbolic link itself, not its target. The iterator does not yield the top
    // folder, so that one is changed separately below.
    for (fs::recursive_directory_iterator it(tree), end; it != end; ++it)
        ::lchown(it->path().c_str(), kOrdinaryUser, kOrdinaryUser);
    ::lchown(tree.c_str(), kOrdinaryUser, kOrdinaryUser);
    // Only the right to pass through is added, not to list. For /tmp/a/b the loop changes /tmp/a
    // and /tmp, then stops at the root.
    for (fs::path up = fs::path(tree).parent_path(); !up.empty() && up != up.root_path(); up = up.parent_path())
        fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
}

}  // namespace testsupport
