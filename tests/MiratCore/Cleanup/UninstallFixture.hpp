#pragma once
// A home with a Library and an Applications folder beside it, a sentinel tree that no uninstall may
// change, and the simulated services the uninstaller reaches (signatures, Trash, script host, processes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MiratCore/Cleanup/UninstallLeftovers.hpp"
#include "MiratCore/Cleanup/UninstallRun.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "sim/AppleScriptSim.hpp"
#include "sim/CodeSignatureSim.hpp"
#include "sim/ProcessInfoSim.hpp"

namespace uninstalltest {

namespace fs = std::filesystem;

// Keys and values go into the XML as they are, without escaping, so callers must pass text free of
// `<` and `&`.
inline void writePlist(const std::string& bundle, const std::map<std::string, std::string>& keys) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : keys) text += "<key>" + k + "</key><string>" + v + "</string>\n";
    text += "</dict>\n</plist>\n";
    testsupport::writeText(bundle + "/Contents/Info.plist", text);
}

// Every file and link under `root` with its content (or link target), to compare before and after.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    // A missing root gives an empty map, and an error during the walk ends it with what was
    // gathered so far.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = it->path().string().substr(root.size());
        // The link check has to come first: is_directory() follows links, so a link to a folder
        // would otherwise be noted as a plain folder and a changed target would go unnoticed.
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "/";
        else out[rel] = testsupport::readText(it->path().string());
    }
    return out;
}

class Fixture : public testsupport::TempHome {
protected:
    std::string apps;      // stands for /Applications
    std::string library;   // home + "/Library"
    std::string sentinel;  // beside the home; must never change
    // The fixture keeps its own pointers to the simulators, so a test can still change them after
    // set-up has handed them over.
    std::shared_ptr<platform::SimCodeSignature> signatures = std::make_shared<platform::SimCodeSignature>();
    std::shared_ptr<platform::SimAppleScript> scripts = std::make_shared<platform::SimAppleScript>();
    std::shared_ptr<platform::SimProcessInfo> processes = std::make_shared<platform::SimProcessInfo>();

    void SetUp() override {
        // Must run first, since the paths below are built from the root and home of the base
        // class.
        TempHome::SetUp();
        apps = root + "/Applications";
        library = home + "/Library";
        sentinel = root + "/sentinel";
        testsupport::writeText(sentinel + "/Preferences/com.maker.app.plist", "sentinel");
        testsupport::writeText(sentinel + "/Maker.app/Contents/Info.plist", "sentinel");
        fs::create_directories(apps);
        mirat::ProcessTable::resetForTesting();
        mirat::ReadingSources::setProcessInfo(processes);
        mirat::Uninstall::setCodeSignature(signatures);
        mirat::Uninstall::setAppleScript(scripts);
        // Taken only after both sentinel files are written, otherwise the comparison at the end
        // would fail on them.
        sentinelBefore = snapshot(sentinel);
        support::tools::setPath("du", testsupport::testBinDir() + "/uninstall/du");
        duSizes = root + "/du-sizes";
        // Starts the size list empty; duSize() reads the existing text before it adds a line.
        testsupport::writeText(duSizes, "");
        ::setenv("UNINSTALL_DU_SIZES", duSizes.c_str(), 1);
    }
    void TearDown() override {
        // Compared before the base class tears down, while the tree is still expected to be in
        // place.
        EXPECT_EQ(snapshot(sentinel), sentinelBefore) << "the tree beside the home changed";
        ::unsetenv("UNINSTALL_DU_SIZES");
        support::tools::resetPaths();
        mirat::Uninstall::setCodeSignature(nullptr);
        mirat::Uninstall::setAppleScript(nullptr);
        // Set-up installs no Trash, so this is for tests that install one themselves.
        mirat::Uninstall::setTrash(nullptr);
        mirat::ReadingSources::setProcessInfo(nullptr);
        mirat::ProcessTable::resetForTesting();
        TempHome::TearDown();
    }

    // A bundle in the Applications folder stand-in with an identifier and, when given, a bundle name.
    std::string bundle(const std::string& name, const std::string& id, const std::string& bundleName = {}) {
        const std::string path = apps + "/" + name + ".app";
        std::map<std::string, std::string> keys;
        // An empty identifier leaves the key out, which gives an app that can be matched only by
        // name.
        if (!id.empty()) keys["CFBundleIdentifier"] = id;
        if (!bundleName.empty()) keys["CFBundleName"] = bundleName;
        writePlist(path, keys);
        return path;
    }
    std::string put(const std::string& relative, const std::string& text = "x") {
        testsupport::writeText(library + "/" + relative, text);
        return library + "/" + relative;
    }
    // Kilobytes the fake du reports for a path.
    void duSize(const std::string& path, long long kilobytes) {
        // Adds one line of size, space and path, such as "3 <library>/Caches/com.maker.app", and
        // keeps the earlier ones.
        testsupport::writeText(duSizes, testsupport::readText(duSizes) + std::to_string(kilobytes) + " " + path + "\n");
    }
    std::vector<mirat::Uninstall::App> listed() { return mirat::Uninstall::apps(false, home, {apps}, 20); }
    mirat::Uninstall::App app(const std::string& path) {
        for (const auto& a : listed())
            if (a.path == path) return a;
        // Marks the test as failed but lets it go on with an empty App, so later failures may only
        // follow from this one.
        ADD_FAILURE() << "not listed: " << path;
        return {};
    }

private:
    std::map<std::string, std::string> sentinelBefore;
    std::string duSizes;
};

}  // namespace uninstalltest
