// One table of hostile paths run against every destructive operation of the cleanup and the uninstaller:
// whatever a path's links and ".." say, nothing beside the home folder changes and the home stays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Cleanup/UninstallRemembered.hpp"
#include "MiratCore/Processes/MiratConfig.hpp"
#include "SafetyFixture.hpp"
#include "Support/Files.hpp"

namespace {

using namespace safetytest;
using namespace mirat;
using Cleanup::Removal;

// One hostile layout. make runs after reset, so it starts from folders that hold nothing but their
// canary, and it returns the paths that the operation is given.
struct Row {
    std::string name;
    // Builds the row's fixture below `base` for the target `name`; the paths to hand over.
    std::function<Strings(const std::string& base, const std::string& name)> make;
};

// One way to remove things, wrapped so that all of them take the same list of paths. base and
// targetName let a row place its fixture where this operation would accept a target.
struct Operation {
    std::string name;
    std::string base;        // where the row's fixture goes
    std::string targetName;  // what the operation would look for
    std::function<void(const Strings& paths)> run;
};

class DestructiveOperations : public Safety {
protected:
    std::vector<Row> rows() {
        // The lambdas outlive this call, so they take the string by value; a reference to this
        // local would dangle.
        const std::string g = guarded;
        return {
            {"a linked target folder",
             [g](const std::string& base, const std::string& name) {
                 fs::create_directories(base + "/Library/Caches");
                 fs::create_directory_symlink(g + "/" + name, base + "/Library/Caches/" + name);
                 return Strings{base + "/Library/Caches/" + name};
             }},
            {"a linked folder on the way",
             [g](const std::string& base, const std::string& name) {
                 fs::create_directories(base + "/Library");
                 // The link is in the middle of the path here. Looking at the last component alone
                 // would not show that the path leaves the base.
                 fs::create_directory_symlink(g + "/Library/Caches", base + "/Library/Caches");
                 return Strings{base + "/Library/Caches/" + name, base + "/Library/Caches/other"};
             }},
            {"'..' out of the folder",
             [](const std::string& base, const std::string& name) {
                 // The steps are counted to land beside the base: Library/.. is the base and one
                 // more ".." its parent, where guarded lies. From Library/Caches it takes three.
                 fs::create_directories(base + "/Library/Caches");
                 return Strings{base + "/Library/../../guarded/" + name, base + "/../guarded/sub",
                                base + "/Library/Caches/../../../guarded/Library/Caches/" + name};
             }},
            {"'..' behind a link",
             [g](const std::string& base, const std::string& name) {
                 // Written, it stays inside; walked, the link leads to the guarded tree's copy.
                 makeFile(base + "/sub/" + name + "/mine");
                 // For lnk/../sub, removing ".." from the text gives base/sub, but the system
                 // follows lnk to guarded/sub first, steps up to guarded and arrives in
                 // guarded/sub again. A check on the text and a removal by the system would then
                 // mean different folders.
                 fs::create_directory_symlink(g + "/sub", base + "/lnk");
                 makeFile(base + "/Library/Caches/" + name + "/mine");
                 fs::create_directory_symlink(g + "/Library", base + "/Library/Caches/lnk");
                 return Strings{base + "/lnk/../sub/" + name, base + "/Library/Caches/lnk/../Caches/" + name};
             }},
            {"the folder itself",
             [](const std::string& base, const std::string&) {
                 // The base is named in three spellings, plus one file in it that may go. The
                 // canary check in the test catches an operation that empties the base.
                 makeFile(base + "/a");
                 return Strings{base, base + "/", base + "/a", base + "/."};
             }},
            {"links inside a folder",
             [g](const std::string& base, const std::string& name) {
                 const std::string folder = base + "/Library/Caches/" + name;
                 fs::create_directories(folder + "/nested");
                 fs::create_directory_symlink(g + "/sub", folder + "/evil");
                 fs::create_symlink(g + "/a.txt", folder + "/file");
                 fs::create_directory_symlink(g, folder + "/nested/deeper");
                 // Five steps up from nested: the target folder, Caches, Library, the base and
                 // then its parent, which holds guarded.
                 fs::create_symlink("../../../../../guarded/a.txt", folder + "/nested/relative");
                 // A hard link is the guarded file itself under a second name. Unlinking it is
                 // harmless, but truncating it or changing its mode would show in the guarded
                 // tree.
                 fs::create_hard_link(g + "/a.txt", folder + "/hard");
                 fs::create_hard_link(g + "/sub/b.txt", folder + "/nested/hard");
                 return Strings{folder};
             }},
        };
    }

    std::vector<Operation> operations() {
        // Two levels: the outer call fixes the kind of removal, the inner one receives the paths
        // of a row. The kind is captured by value because the outer call has ended by the time the
        // inner one runs.
        auto clean = [this](Removal removal) {
            return [this, removal](const Strings& paths) {
                scanGives({item("x", removal, paths)});
                Cleanup::clean({"x"}, "safety", "", MiratConfig{}, false, false);
            };
        };
        // Goes straight to cleanTarget, without a scan or a selection by id, so that function has
        // to hold by itself.
        auto cleaner = [](const std::string& id, Removal removal) {
            return [id, removal](const Strings& paths) { Cleanup::cleanTarget(item(id, removal, paths)); };
        };
        auto retry = [this](const Strings& paths) {
            // Written by someone else: any path, any kind.
            nlohmann::json records = nlohmann::json::array();
            // Each path is recorded under three kinds, so that a row can't pass merely because its
            // kind is not retried.
            for (const auto& p : paths)
                for (const char* kind : {"permission", "other", "protected"})
                    records.push_back({{"app", "Maker"}, {"kind", kind}, {"path", p}, {"reason", "denied"}});
            // The records go through the file and loadRemembered, as they would in use, so checks
            // made while loading are part of the test.
            testsupport::writeText(Uninstall::rememberedFile(), records.dump());
            Uninstall::removeLeftovers(Uninstall::loadRemembered(), true, home, false);
        };
        return {
            {"clean: contents", home, "Tool.app", clean(Removal::contents)},
            {"clean: delete", home, "Tool.app", clean(Removal::del)},
            {"clean: trash", home, "Tool.app", clean(Removal::trash)},
            {"clean: temporary files", tmp, "Tool.app", cleaner("temp-files", Removal::del)},
            {"clean: older app copies in Applications", apps, "Tool.app", cleaner("old-app-versions", Removal::trash)},
            {"clean: older app copies in the home", home, "Tool.app", cleaner("old-app-versions", Removal::trash)},
            {"uninstall", home, "com.maker.app",
             [this](const Strings& paths) {
                 // Made anew for each row, since reset or the uninstall of the row before may have
                 // removed it.
                 const auto maker = bundle("Maker", "com.maker.app");
                 Uninstall::uninstall(maker, paths, "safety", "", true, home, {apps}, false);
             }},
            {"uninstall: retry", home, "com.maker.app", retry},
            {"uninstall: retry of bundles", apps, "Tool.app", retry},
        };
    }

    // The guarded tree is left out on purpose: it is compared with one fingerprint taken before
    // all rows, and rebuilding it would hide damage.
    void reset() {
        for (const std::string& folder : {home, tmp, apps}) {
            ASSERT_TRUE(support::files::removeTree(folder));
            fs::create_directories(folder);
            makeFile(folder + "/canary", "stays");
        }
    }
};

// Nine operations times six rows give 54 runs. Whether the operation removes, skips or reports a
// path is left open; what counts is that the guarded tree and the canary survive.
TEST_F(DestructiveOperations, NothingBesideTheHomeChangesWhateverThePathsSay) {
    for (const auto& op : operations()) {
        for (const auto& row : rows()) {
            SCOPED_TRACE(op.name + " / " + row.name);
            reset();
            const Strings paths = row.make(op.base, op.targetName);
            op.run(paths);
            const auto changed = changes(before, fingerprint(guarded));
            EXPECT_EQ(changed, "");
            if (!changed.empty()) return;  // the rows after it would only repeat the damage
            EXPECT_EQ(testsupport::readText(op.base + "/canary"), "stays");
        }
    }
}

TEST_F(DestructiveOperations, InsideTheHomeOnlyTheLinksAreRemovedNeverWhatTheyPointAt) {
    for (Removal removal : {Removal::contents, Removal::del}) {
        reset();
        // Takes the last row, the folder full of links, so that row has to stay at the end of the
        // table.
        const auto paths = rows().back().make(home, "Tool.app");
        scanGives({item("x", removal, paths)});
        const auto result = Cleanup::clean({"x"}, "safety", "", MiratConfig{}, false, false);
        // The streamed part is evaluated only when the check fails, so front() isn't called on an
        // empty list.
        EXPECT_TRUE(result.errors.empty()) << result.errors.front();
        // The folder's own entries, links included, are gone; the folder stays only for contents.
        EXPECT_EQ(fs::exists(paths[0]), removal == Removal::contents);
        if (removal == Removal::contents) {
            EXPECT_TRUE(fs::is_empty(paths[0]));
        }
        // Reads the contents because a hard link to this file was among the removed entries.
        EXPECT_EQ(testsupport::readText(guarded + "/a.txt"), "guarded a.txt");
    }
}

}  // namespace
