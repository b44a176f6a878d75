/*
 * Finds simulator images the system has downloaded, sorts them by whether their build is already
 * installed, and removes chosen ones with administrator rights. `simulatorImageItems` joins the
 * images on disk with the runtimes `simctl` reports and turns each non-empty group into a cleanup
 * item with a ready Terminal command. `removeAsAdmin` later takes such paths and tests each again
 * with `isDownloadedImage`, the same test the search uses. The assets root is shared behind a
 * mutex and can be replaced.
 */
#include "MiratCore/Cleanup/SimulatorImages.hpp"

#include <algorithm>
#include <mutex>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <plist/plist.h>
#include <unicode/regex.h>

#include "Support/Files.hpp"
#include "Support/Tools.hpp"

namespace mirat::Cleanup {

using support::Date;
using detail::listFolder;

namespace {

constexpr const char* kDefaultRoot = "/System/Library/AssetsV2";

std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}
std::string& rootOverride() {
    static std::string root;
    return root;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isRuntimeFolderName(const std::string& s) {
    const std::string head = "com_apple_MobileAsset_", tail = "SimulatorRuntime";
    // The length test demands at least one character between head and tail and keeps the two from
    // overlapping. In "com_apple_MobileAsset_iOSSimulatorRuntime" the middle is "iOS"; a digit,
    // dot or slash there fails.
    if (s.size() <= head.size() + tail.size() || !startsWith(s, head) || !endsWith(s, tail)) return false;
    for (std::size_t i = head.size(); i < s.size() - tail.size(); ++i)
        if (!((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) return false;
    return true;
}

bool isAssetFolderName(const std::string& s) {
    // 46 is 40 hexadecimal digits plus the 6 characters of ".asset". Capital letters A to F are
    // not accepted.
    if (s.size() != 46 || !endsWith(s, ".asset")) return false;
    for (std::size_t i = 0; i < 40; ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    return true;
}

std::string replaceAll(std::string s, const std::string& from) {
    // Erases each occurrence and puts nothing in its place. `from` must not be empty, since an
    // empty text is found at position 0 forever.
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.erase(at, from.size());
    return s;
}

}  // namespace

std::string assetsRoot() {
    std::lock_guard lock(rootMutex());
    return rootOverride().empty() ? kDefaultRoot : rootOverride();
}

void setAssetsRoot(const std::string& root) {
    std::lock_guard lock(rootMutex());
    rootOverride() = root;
}

bool isDownloadedImage(const std::string& path, const std::string& root) {
    // `root` is expected without a trailing slash, because one is added here and `substr` below
    // skips exactly one.
    if (!startsWith(path, root + "/com_apple_MobileAsset_")) return false;
    std::string rest = path.substr(root.size() + 1);
    auto slash = rest.find('/');
    // Exactly one slash may remain, so the path lies two levels below the root: the root itself, a
    // whole runtime folder, or something inside an image does not pass.
    if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return false;
    if (!isRuntimeFolderName(rest.substr(0, slash)) || !isAssetFolderName(rest.substr(slash + 1))) return false;
    struct stat st {};
    // `lstat` does not follow a link, so a link with a fitting name is not taken for an image.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string platformName(const std::string& folderName) {
    // "com_apple_MobileAsset_appleTVOSSimulatorRuntime" shrinks to "appleTVOS" and becomes "tvOS".
    // A platform not listed below keeps its spelling from the folder name.
    std::string rest = replaceAll(replaceAll(folderName, "com_apple_MobileAsset_"), "SimulatorRuntime");
    std::string lower = detail::lowercase(rest);
    if (lower == "appletvos" || lower == "tvos") return "tvOS";
    if (lower == "xros" || lower == "visionos") return "visionOS";
    if (lower == "watchos") return "watchOS";
    if (lower == "ios") return "iOS";
    return rest;
}

std::optional<std::pair<std::string, std::string>> assetProperties(std::string_view bytes) {
    // The parser takes a 32-bit length, so larger input is turned away before the cast could cut
    // it.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    // Frees the whole tree on each way out. The nodes fetched below belong to that tree and must
    // not be freed separately.
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t props = plist_dict_get_item(root, "MobileAssetProperties");
    if (!props || plist_get_node_type(props) != PLIST_DICT || plist_dict_get_size(props) == 0) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        plist_t node = plist_dict_get_item(props, key);
        if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
        // By pointer and length: the copying reader aborts on a text with a NUL inside.
        std::uint64_t length = 0;
        // The pointer leads into the tree, so the text is copied before the guard frees it.
        const char* value = plist_get_string_ptr(node, &length);
        if (!value) return std::nullopt;
        return std::string(value, static_cast<std::size_t>(length));
    };
    // The build is required because images are matched to runtimes by it; the version is only
    // shown to the user, so "?" may stand in for it.
    auto build = text("Build");
    if (!build || build->empty()) return std::nullopt;
    return std::make_pair(*build, text("SimulatorVersion").value_or("?"));
}

std::vector<DownloadedImage> downloadedImages(const std::string& root) {
    std::vector<DownloadedImage> images;
    // A root that cannot be listed counts as empty. Sorting here and below makes the result
    // independent of the order the file system returns.
    auto names = listFolder(root).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!startsWith(name, "com_apple_MobileAsset_") || !endsWith(name, "SimulatorRuntime")) continue;
        auto assets = listFolder(root + "/" + name).value_or(std::vector<std::string>{});
        std::sort(assets.begin(), assets.end());
        for (const auto& asset : assets) {
            if (!endsWith(asset, ".asset")) continue;
            std::string candidate = root + "/" + name + "/" + asset;
            if (!isDownloadedImage(candidate, root)) continue;
            const std::string restore = candidate + "/AssetData/Restore";
            // An asset folder counts only when its Restore folder holds a ".dmg", so an entry
            // without a disk image is not offered.
            auto entries = listFolder(restore);
            if (!entries || std::none_of(entries->begin(), entries->end(),
                                         [](const std::string& e) { return endsWith(e, ".dmg"); }))
                continue;
            auto bytes = support::files::readFile(candidate + "/Info.plist");
            if (!bytes) continue;
            auto props = assetProperties(*bytes);
            if (!props) continue;
            // Takes the newest date among the asset folder, its Restore folder and the entries
            // there, so a download still being written looks recent. Without a readable date the
            // present moment is used, which makes the image look fresh as well.
            std::optional<Date> modified;
            auto take = [&](const std::string& p) {
                if (auto d = detail::modificationDate(p); d && (!modified || *d > *modified)) modified = d;
            };
            take(candidate);
            take(restore);
            for (const auto& e : *entries) take(restore + "/" + e);
            images.push_back({candidate, platformName(name), props->first, props->second, modified.value_or(Date::now())});
        }
    }
    return images;
}

std::optional<std::vector<RegisteredRuntime>> parseRuntimes(std::string_view output) {
    // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
    auto j = nlohmann::json::parse(output, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    // A single value that is not an object rejects the whole output. An empty object is valid and
    // gives an empty list, meaning no runtimes, which callers must keep apart from no value.
    for (const auto& [k, v] : j.items())
        if (!v.is_object()) return std::nullopt;
    std::vector<RegisteredRuntime> out;
    for (const auto& entry : j.items()) {
        const auto& v = entry.value();
        auto build = v.find("build");
        // A record without a build text is left out, as nothing could be matched to it. A missing
        // path or state only becomes an empty text.
        if (v.empty() || build == v.end() || !build->is_string()) continue;
        auto str = [&v](const char* key) {
            auto it = v.find(key);
            return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        out.push_back({build->get<std::string>(), str("path"), str("state")});
    }
    return out;
}

std::optional<std::vector<RegisteredRuntime>> registeredRuntimes() {
    const std::string xcrun = support::tools::path("xcrun");
    if (!support::files::exists(xcrun)) return std::nullopt;
    std::string output;
    if (run(xcrun, {"simctl", "runtime", "list", "-j"}, &output)) return std::nullopt;
    return parseRuntimes(output);
}

std::pair<std::vector<DownloadedImage>, std::vector<DownloadedImage>> splitImages(
    const std::vector<DownloadedImage>& images, const std::vector<RegisteredRuntime>& runtimes, Date now) {
    std::vector<DownloadedImage> installed, spare;
    for (const auto& image : images) {
        // An image with a date less than 3600 before `now`, or later than `now`, goes into neither
        // group, so a download in progress is not offered for removal.
        if (now - image.modified < 3600.0) continue;
        // A runtime whose path is the image or lies inside it uses these very files, so the image
        // is left out. The slash stops a match with a folder whose name merely begins the same.
        bool inside = std::any_of(runtimes.begin(), runtimes.end(), [&](const RegisteredRuntime& r) {
            return !r.path.empty() && (r.path == image.path || startsWith(r.path, image.path + "/"));
        });
        if (inside) continue;
        // Only a runtime of the same build in the state "Ready" makes the image a second copy. If
        // that runtime has another state, the image goes to the spare group.
        bool ready = std::any_of(runtimes.begin(), runtimes.end(), [&](const RegisteredRuntime& r) {
            return r.build == image.build && r.state == "Ready";
        });
        (ready ? installed : spare).push_back(image);
    }
    return {installed, spare};
}

std::string sudoCommand(const std::vector<std::string>& paths) {
    // The "--" ends the options, so a path beginning with a dash is still read as a path.
    std::string out = "sudo rm -rf --";
    // Image paths hold no quote; a path handed in by a caller might, and must not end the quoting.
    for (const auto& p : paths) {
        out += " '";
        for (char c : p) {
            if (c == '\'') {
                // Closes the quoting, adds an escaped quote and opens the quoting again: a'b
                // becomes 'a'\''b'.
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += "'";
    }
    return out;
}

std::vector<Item> simulatorImageItems(const std::set<std::string>& running, Date now, const std::string& root,
                                      std::optional<std::vector<RegisteredRuntime>> runtimes,
                                      std::optional<std::vector<DownloadedImage>> images) {
    // The disk is searched first, so `simctl` is not started when there are no images. Values
    // passed in by the caller replace either lookup.
    if (!images) images = downloadedImages(root);
    if (images->empty()) return {};
    if (!runtimes) runtimes = registeredRuntimes();
    // Without the runtime list an image in use cannot be told from a spare one, so nothing is
    // offered.
    if (!runtimes) return {};
    auto [installed, spare] = splitImages(*images, *runtimes, now);
    struct Kind {
        // A reference to one of the two local groups, so a `Kind` must not outlive this call.
        const std::vector<DownloadedImage>& group;
        const char* id;
        const char* title;
        const char* titleRu;
        const char* after;
        const char* afterRu;
    };
    const Kind kinds[] = {
        {installed, "simulator-images-installed", "Downloaded simulator images, already installed: ",
         "Скачанные образы симулятора, уже установлены: ",
         "already installed: the runtime keeps its own copy; the Mac asks for your password",
         "уже установлены: у среды своя копия; Mac спросит пароль"},
        {spare, "simulator-images-spare", "Downloaded simulator images, not installed: ",
         "Скачанные образы симулятора, не установлены: ",
         "not installed: download again in Xcode → Settings → Components; the Mac asks for your password",
         "не установлены, можно скачать снова в Xcode → Settings → Components; Mac спросит пароль"},
    };
    std::vector<Item> items;
    for (const auto& k : kinds) {
        if (k.group.empty()) continue;
        std::string described;
        std::vector<std::string> paths;
        for (const auto& image : k.group) {
            if (!described.empty()) described += ", ";
            described += image.platform + " " + image.version + " (" + image.build + ")";
            paths.push_back(image.path);
        }
        std::sort(paths.begin(), paths.end());
        Target t{k.id, k.title + described, k.titleRu + described, {}, Removal::admin, k.after, k.afterRu, false,
                 {"xcodebuild"}};
        Item item = makeItem(t, paths, running);
        // Built from the item's own paths, so the command names what the item holds.
        item.command = sudoCommand(item.paths);
        items.push_back(std::move(item));
    }
    return items;
}

const std::string& adminScript() {
    // The paths arrive as arguments and are never pasted into the script's source; `quoted form
    // of` quotes each for the shell. They are joined into one command, so one password request
    // covers them together.
    static const std::string script =
        "on run argv\n"
        "    set cmd to \"/bin/rm -rf --\"\n"
        "    repeat with p in argv\n"
        "        set cmd to cmd & \" \" & quoted form of (p as text)\n"
        "    end repeat\n"
        "    do shell script cmd with administrator privileges with prompt \"Velko Quenda: remove downloaded "
        "simulator images\"\n"
        "end run";
    return script;
}

std::vector<std::string> removeAsAdmin(const std::vector<std::string>& paths) {
    const std::string root = assetsRoot();
    std::vector<std::string> errors, accepted;
    for (const auto& p : paths) {
        // Tested again with the present root, since time may have passed since the scan. A refused
        // path is reported and the others go on.
        if (isDownloadedImage(p, root)) {
            accepted.push_back(p);
        } else {
            errors.push_back(p + ": refused (not a downloaded simulator image)");
        }
    }
    if (accepted.empty()) return errors;
    // osascript hands what follows the script text to its `on run argv`.
    std::vector<std::string> args{"-e", adminScript()};
    args.insert(args.end(), accepted.begin(), accepted.end());
    // A cancelled password request also ends here, and the message offers the same removal as a
    // Terminal command.
    if (auto failure = run(support::tools::path("osascript"), args)) {
        errors.push_back(*failure + " — in Terminal: " + sudoCommand(accepted));
        return errors;
    }
    for (const auto& p : accepted) {
        // A successful exit is not taken as proof, so each path is looked up again. The first one
        // still present ends the check, because the message's command already names the whole
        // accepted list.
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            errors.push_back(p + ": still there (macOS protects it) — in Terminal: " + sudoCommand(accepted));
            break;
        }
    }
    return errors;
}

}  // namespace mirat::Cleanup
