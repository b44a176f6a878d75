#pragma once
// Self-update of the suite's applications: the product descriptor, the release feed ("version.json"),
// the update check, the download and verification of a release's disk image, and the hand-over to a
// script that swaps the bundle after the application quit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Foundation/FileManager.hpp"
#include "MiratCore/Foundation/AppUpdates.hpp"
#include "Support/Error.hpp"
#include "platform/CodeSignature.hpp"

namespace mirat {

// The host application's bundle identifier; also the host's preference domain.
inline constexpr std::string_view hostBundleID = "com.ombel.VelkoMirat";

namespace SelfUpdate {

// The maker's update host: the only host of feed addresses and of release images. The build setting
// VELKO_UPDATE_HOST, unless a test replaced it (an empty text restores the build setting).
std::string updateHost();
void setUpdateHostForTesting(const std::string& host);

struct Product {
    std::string name;      // display name; the bundle is name + ".app"
    std::string bundleID;
    std::string feed;      // address of the product's version.json
    std::optional<std::string> formerName;

    // name + ".app", then formerName + ".app" when there is one.
    std::vector<std::string> bundleNames() const;

    // The suite's host product, built once.
    static const Product& host();

    bool operator==(const Product&) const = default;
};

struct Release {
    std::string version;  // compared with CFBundleShortVersionString
    std::string build;    // compared with CFBundleVersion
    std::string url;      // the disk image's address, as the feed wrote it
    std::string sha256;   // 64 lowercase hexadecimal digits

    bool operator==(const Release&) const = default;
};
void to_json(nlohmann::json& j, const Release& r);
void from_json(const nlohmann::json& j, Release& r);

enum class Step { downloading, verifying, ready };

// The self-update's refusal; what() is the message word for word.
class Failure : public support::Error {
public:
    explicit Failure(const std::string& message) : support::Error(message), message(message) {}
    std::string message;
};

// The release a feed announces, or nothing when the feed is not acceptable: not a JSON object, a
// missing text "version", "url" or "sha256", a URL that is not https on the update host, or a
// checksum that is not 64 hexadecimal digits. "build" is a text or an integer, else "0".
std::optional<Release> parseRelease(std::string_view bytes);

// Fetches the product's feed and gives the release when its build, or else its version, is newer than
// the running copy's. A fetch failure is passed on; an unacceptable feed throws
// URLError::Code::cannotParseResponse.
std::optional<Release> check(const Product& product, const std::string& version, const std::string& build,
                             const AppUpdates::Fetch& fetch);

struct InstalledCopy {
    std::string path;
    std::string version;  // CFBundleShortVersionString, "0" when missing
    std::string build;    // CFBundleVersion, "0" when missing
};
// The first installed copy of the product, trying each bundle name in every folder in order.
std::optional<InstalledCopy> bundleInfo(const Product& product, const std::vector<std::string>& folders);

// <caches>/VelkoMirat/update for the host product, .../update-<bundleID> for others ($XDG_CACHE_HOME,
// else ~/.cache).
std::string workFolder(const Product& product);

// Runs the program (an absolute path) with the arguments, output discarded, and gives its exit status;
// -1 when it could not start or did not end within its time limit.
std::int32_t runTool(const std::string& program, const std::vector<std::string>& args);

// SHA-256 of a file as 64 lowercase hexadecimal digits, read in 1 MiB chunks. Throws
// std::system_error when the file cannot be opened or read.
std::string fileSHA256(const std::string& path);

// The code requirement a copied application must satisfy: the product's identifier, signed by the
// maker's developer team through Apple's chain.
std::string codeRequirement(const Product& product);
inline constexpr std::uint32_t kSignatureCheckFlags = platform::CodeSignature::kCheckAllArchitectures |
                                                      platform::CodeSignature::kCheckNestedCode |
                                                      platform::CodeSignature::kStrictValidate;

// Checks a copied application: bundle identifier, short version, code signature, Gatekeeper.
// Throws Failure with the first check that fails.
void verifyBundle(const std::string& appPath, const std::string& expectedVersion, const Product& product,
                  const platform::CodeSignature& codeSignature);

// Downloads, checks and unpacks a release into the work folder and returns the path of the verified
// application ("new/<name>.app" there). Reports each step through `progress`. Throws Failure with the
// step's text, or the file system's or the download's error.
std::string prepare(const Release& release, const Product& product, const std::function<void(Step)>& progress,
                    const platform::CodeSignature& codeSignature);

// Checks, without changing anything but narrowing the user's own folders to 0700, that no other user
// can change the work folder or what leads to it (the same checks a preparation makes before it
// clears the folder). Throws Failure naming the folder and why, or the file system's error.
void checkWorkFolder(const Product& product);

// Runs `hook` in each preparation after the earlier work folder was checked and before it is removed
// (an empty function: nothing).
void setClearingHookForTesting(std::function<void()> hook);

// The script that waits for the application to quit, swaps the bundles and reopens the application.
extern const std::string_view swapScript;

// The arguments of "/bin/sh" for the swap; with reopen off the script's `open "$1"` becomes `true`.
std::vector<std::string> installArguments(const std::string& installedPath, const std::string& preparedPath,
                                          std::int32_t pid, bool reopen, const Product& product);

// Starts the swap script and returns at once with its pid; the caller then quits. Throws Failure when
// the installed application's folder is not writable or the work folder fails checkWorkFolder, and
// support::Error when the shell cannot start.
std::int32_t install(const std::string& installedPath, const std::string& preparedPath, std::int32_t pid, bool reopen,
             const Product& product, const FileManager& fileManager = FileManager::standard());

}  // namespace SelfUpdate
}  // namespace mirat

template <>
struct std::hash<mirat::SelfUpdate::Product> {
    std::size_t operator()(const mirat::SelfUpdate::Product& p) const noexcept;
};

template <>
struct std::hash<mirat::SelfUpdate::Release> {
    std::size_t operator()(const mirat::SelfUpdate::Release& r) const noexcept;
};
