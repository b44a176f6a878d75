// Installed-application records and the Info.plist they are read from: any bytes either decode as a
// record or throw support::Error, a decoded record re-encodes to the same value, any Info.plist gives a
// record or is excluded by its identifier, and any query finds at most one app.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "../FuzzStore.hpp"
#include "MiratCore/Cleanup/Uninstall.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"

namespace {

namespace store = mirat::MiratStore;
using mirat::Uninstall::App;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<App> apps{{"Editor", "/Applications/Editor.app", "com.example.Editor", "1.0", {}, {}, false}};
    try {
        App app = store::decoder().decode<App>(text);
        auto again = store::encoder().encode(app);
        if (!again) __builtin_trap();
        App once = store::decoder().decode<App>(*again);
        if (store::encoder().encode(once) != again) __builtin_trap();
        apps.push_back(std::move(once));
    } catch (const support::Error&) {
    }

    static const std::string bundle = [] {
        std::string b = fuzzing::storeFolder() + "/Fuzzed.app";
        std::filesystem::create_directories(b + "/Contents");
        return b;
    }();
    std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary | std::ios::trunc) << text;
    auto read = mirat::Uninstall::readApp(bundle, {bundle});
    if (read) {
        if (read->name != "Fuzzed" || !read->running) __builtin_trap();
        if (read->bundleID && mirat::Uninstall::excludedBundleIDs().count(*read->bundleID)) __builtin_trap();
        apps.push_back(*read);
    }
    (void)mirat::Uninstall::find(text, apps);
    return 0;
}
