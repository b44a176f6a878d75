#pragma once
// Application bundles on disk for the self-update tests: a folder with Contents/Info.plist.
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "TestSupport.hpp"

namespace testsupport {

enum class PlistFormat { xml, binary };

// Writes <app>/Contents/Info.plist with the given text values.
inline void writeBundle(const std::string& appPath, const std::map<std::string, std::string>& values,
                        PlistFormat format = PlistFormat::xml) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : values) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::xml) plist_to_xml(dict, &bytes, &length);
    else plist_to_bin(dict, &bytes, &length);
    writeText(appPath + "/Contents/Info.plist", std::string(bytes, length));
    std::free(bytes);
    plist_free(dict);
    std::filesystem::create_directories(appPath + "/Contents/MacOS");
}

// Writes <app>/Contents/Info.plist from a property list built by the caller (any value types; taken over).
inline void writeBundlePlist(const std::string& appPath, plist_t root, PlistFormat format = PlistFormat::xml) {
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::xml) plist_to_xml(root, &bytes, &length);
    else plist_to_bin(root, &bytes, &length);
    writeText(appPath + "/Contents/Info.plist", std::string(bytes, length));
    std::free(bytes);
    plist_free(root);
}

inline std::map<std::string, std::string> bundleValues(const std::string& bundleID, const std::string& version,
                                                       const std::string& build = "1") {
    return {{"CFBundleIdentifier", bundleID}, {"CFBundleShortVersionString", version}, {"CFBundleVersion", build}};
}

}  // namespace testsupport
