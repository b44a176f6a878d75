#pragma once
// Guest commands this Mac refuses outright: release, signing and install steps must run on the Mac
// that owns the project, never on one that merely lends its cores.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirat::RemoteRun {

// Matched as plain substrings of the lowercased command text, in this order. "security " keeps its
// space so that "security-tool" passes; the text gets a trailing space so a final "security" matches.
inline constexpr std::array<std::string_view, 21> refusedWords{
    "codesign",   "productbuild",    "pkgbuild",     "notarytool",   "altool",          "stapler",
    "security ",  "devicectl",       "ios-deploy",   "gh release",   "git push",        "wrangler deploy",
    "npm publish", "twine upload",   "fastlane",     "asc.py",       "release-ios.sh",  "release-module.sh",
    "build-app.sh", "install.sh",    "upload-dmgs"};

// The message why the command may not run here, or nothing when it may.
std::optional<std::string> refusal(const std::vector<std::string>& arguments);

// Split at space, tab, line feed, ";", "'" and '"'; empty pieces dropped. Quotes do not group.
std::vector<std::string> tokens(std::string_view text);

}  // namespace mirat::RemoteRun
