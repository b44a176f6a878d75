#pragma once
// Simulator runtimes that Xcode downloaded as disk images into the system's asset folder. They lie
// outside the home folder and belong to the system, so they are removed only with administrator rights
// and only when a path has exactly the shape of such an image folder.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MiratCore/Cleanup/Cleanup.hpp"

namespace mirat::Cleanup {

struct DownloadedImage {
    std::string path;
    std::string platform;
    std::string build;
    std::string version;
    support::Date modified;

    bool operator==(const DownloadedImage&) const = default;
};

struct RegisteredRuntime {
    std::string build;
    std::string path;
    std::string state;

    bool operator==(const RegisteredRuntime&) const = default;
};

// "/System/Library/AssetsV2"; tests point it at a fixture folder. An empty path restores the default.
std::string assetsRoot();
void setAssetsRoot(const std::string& root);

std::vector<Item> simulatorImageItems(const std::set<std::string>& running, support::Date now, const std::string& root,
                                      std::optional<std::vector<RegisteredRuntime>> runtimes = std::nullopt,
                                      std::optional<std::vector<DownloadedImage>> images = std::nullopt);
std::vector<DownloadedImage> downloadedImages(const std::string& root);
bool isDownloadedImage(const std::string& path, const std::string& root);
std::string platformName(const std::string& folderName);
std::optional<std::vector<RegisteredRuntime>> registeredRuntimes();
std::optional<std::vector<RegisteredRuntime>> parseRuntimes(std::string_view output);
// Build and version of an asset's Info.plist bytes; nothing without a non-empty build.
std::optional<std::pair<std::string, std::string>> assetProperties(std::string_view plistBytes);
std::pair<std::vector<DownloadedImage>, std::vector<DownloadedImage>> splitImages(
    const std::vector<DownloadedImage>& images, const std::vector<RegisteredRuntime>& runtimes, support::Date now);
std::string sudoCommand(const std::vector<std::string>& paths);
// The script the administrator prompt runs.
const std::string& adminScript();
// Removes image folders under `assetsRoot()` through the administrator prompt; the errors, refusals first.
std::vector<std::string> removeAsAdmin(const std::vector<std::string>& paths);

}  // namespace mirat::Cleanup
