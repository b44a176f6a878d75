// Choosing a project's files, building their manifest on a real folder, comparing manifests and the limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Queue/Snapshot.hpp"
#include "Support/Crypto.hpp"
#include "Support/Json.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using Snapshot::ManifestEntry;

namespace {

// SHA-256 of the three bytes "abc". Both the file inner/a.txt and the link ln, whose target text
// is "abc", must give it, so only their modes tell the two entries apart.
const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// No disk is touched here: select learns about links from a callback, and this map plays the file
// system. Each target is resolved against the folder that holds the link, so "../shared/x" in
// /p/lib becomes /p/shared/x and stays, while "../../outside" climbs to /outside and is skipped.
TEST(SnapshotSelectTest, KeepsSafeFilesAndLinksInsideTheRoot) {
    const std::map<std::string, std::string> links{
        {"lib/cur", "../shared/x"},   // /p/shared/x
        {"lib/abs", "/etc/passwd"},
        {"lib/up", "../../outside"},  // /outside
        {"lib/self", "/p"},
        {"lib/parent", ".."},         // /p
        {"lib/in", "/p/lib/x"},
        {"lib/sibling", "/pp/x"},     // shares the prefix /p but is not inside
        {"build/out.o", "x"},         // never asked: skipped before the link check
    };
    struct Case {
        std::string path;
        bool kept;
    };
    // The rows cover the checks made on the path alone and then, under lib/, those made on link
    // targets. The path with a NUL needs an explicit length, as a plain literal would end at "a".
    const std::vector<Case> cases{
        {"src/main.c", true},
        {"", false},
        {"/etc/hosts", false},
        {"a/../b", false},
        {std::string("a\0b", 3), false},
        {"x/.git/config", false},
        {"node_modules/y", false},
        {"a/DerivedData/b", false},
        {"Node_Modules/y", true},  // folder names compared with case
        {"build/out.o", false},
        {"app/build/out.o", true},
        {"Build/x", true},
        {"config/.env", false},
        {".env.local", false},
        {"my.env", true},
        {"keys/id_rsa.pub", false},
        {"certs/server.PEM", false},
        {"home/.config/gh/hosts.yml", false},
        {"home/.config/ghostty/config", true},
        {"lib/cur", true},
        {"lib/abs", false},
        {"lib/up", false},
        {"lib/self", true},
        {"lib/parent", true},
        {"lib/in", true},
        {"lib/sibling", false},
    };
    // The expected lists are filled in table order, so the comparisons below also require select
    // to keep the order of its input.
    std::vector<std::string> paths, wantKept, wantSkipped, wantAsked;
    for (const auto& c : cases) {
        paths.push_back(c.path);
        (c.kept ? wantKept : wantSkipped).push_back(c.path);
        // The callback is asked about ordinary files too, such as src/main.c, since select can't
        // tell from a name whether it is a link. build/out.o must not appear here although the map
        // has a target for it.
        if (c.kept || c.path.starts_with("lib/")) wantAsked.push_back(c.path);  // every lib/ path passes the rest
    }
    // The root is standardized: a trailing slash and a parent component change nothing.
    for (const std::string root : {"/p", "/q/../p/"}) {
        // Fresh for each root, so that the questions of the first round don't count in the second.
        std::vector<std::string> asked;
        auto selection = Snapshot::select(root, paths, [&](const std::string& path) -> std::optional<std::string> {
            asked.push_back(path);
            auto it = links.find(path);
            // No value means that the path is not a link, so nothing is left to check and it is
            // kept.
            if (it == links.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(selection.kept, wantKept) << root;
        EXPECT_EQ(selection.skipped, wantSkipped) << root;
        EXPECT_EQ(asked, wantAsked) << root;
    }
}

TEST(SnapshotSelectTest, RootOfTheWholeDiskHoldsEveryAbsoluteTarget) {
    // Adding a slash to the root before comparing prefixes would give "//" here and refuse /etc/x.
    // The root "/" therefore needs its own handling.
    auto selection = Snapshot::select("/", {"a/link"}, [](const std::string&) { return std::string("/etc/x"); });
    EXPECT_EQ(selection.kept, std::vector<std::string>{"a/link"});
}

// A path is refused when it is empty, absolute, holds a NUL or has a component that is exactly
// "..". The name "..b" passes because whole components are compared, and doubled or trailing
// slashes do no harm.
TEST(SnapshotSelectTest, SafePaths) {
    struct Case {
        std::string path;
        bool safe;
    };
    const Case cases[] = {{"src/a.c", true}, {"a//b/", true}, {"a/..b", true}, {"", false}, {"/a", false},
                          {"a/../b", false}, {"..", false}, {std::string("a\0", 2), false}};
    for (const auto& c : cases) EXPECT_EQ(Snapshot::isSafePath(c.path), c.safe) << '"' << c.path << '"';
}

TEST(SnapshotManifestTest, LinkModeAndJsonForm) {
    // A link's mode holds the file type as well: 0120000 for a symbolic link plus 0755 is 40960 +
    // 493 = 41453. The 420 in the next check is plain 0644 with no type bits.
    EXPECT_TRUE((ManifestEntry{"l", 3, 41453, abcDigest}.isSymlink()));
    EXPECT_FALSE((ManifestEntry{"f", 3, 420, abcDigest}.isSymlink()));

    // The size is past 32 bits (4294967295 at most), so a narrower integer anywhere on the way
    // through JSON would break the round trip.
    ManifestEntry e{"src/a b.c", 5000000000, 0755, abcDigest};
    auto text = support::json::encodeValue(e);
    ASSERT_TRUE(text);
    EXPECT_EQ(support::json::decode<ManifestEntry>(*text), e);

    // Each text has one defect in otherwise complete data, so a pass shows that this very field is
    // checked. 70000 must be refused, not wrapped: cut to 16 bits it would become 4464.
    const char* broken[] = {
        R"({"path":"a","size":1,"mode":420})",                        // sha256 missing
        R"({"path":"a","size":1,"sha256":"x"})",                      // mode missing
        R"({"path":"a","size":1,"mode":70000,"sha256":"x"})",         // mode beyond 16 bits
        R"({"path":"a","size":1.5,"mode":420,"sha256":"x"})",
        R"({"path":7,"size":1,"mode":420,"sha256":"x"})",
    };
    for (const char* b : broken) EXPECT_THROW(support::json::decode<ManifestEntry>(b), support::Error) << b;
}

// An entry counts as changed when its path is new or its size or digest differs; "mode" goes from
// 0644 to 0755 and is not reported. "twice" shows that the last of two previous entries wins:
// compared with {9, "old"} it would be listed, compared with {2, "new"} it is not.
TEST(SnapshotCompareTest, ChangedAndRemovedPaths) {
    const std::vector<ManifestEntry> previous{
        {"same", 1, 420, "h1"},    {"mode", 1, 420, "h2"}, {"digest", 1, 420, "h3"}, {"size", 1, 420, "h4"},
        {"twice", 9, 420, "old"},  {"gone", 1, 420, "h5"}, {"twice", 2, 420, "new"},
    };
    const std::vector<ManifestEntry> current{
        {"new", 1, 420, "h0"},  {"same", 1, 420, "h1"}, {"mode", 1, 0755, "h2"}, {"digest", 1, 420, "h3x"},
        {"size", 2, 420, "h4"}, {"twice", 2, 420, "new"},
    };
    // The order is that of the current manifest, where "new" comes first and "digest" precedes
    // "size".
    EXPECT_EQ(Snapshot::changedPaths(current, previous), (std::vector<std::string>{"new", "digest", "size"}));
    EXPECT_EQ(Snapshot::removedPaths(current, previous), std::vector<std::string>{"gone"});
}

// The order of the checks decides which message appears when several limits are broken: the number
// of files first, then each single file, then the sum. Reaching a limit exactly is allowed in all
// three.
TEST(SnapshotLimitTest, CountThenSingleFileThenSum) {
    auto files = [](std::size_t count, std::int64_t size) {
        return std::vector<ManifestEntry>(count, ManifestEntry{"f", size, 420, "h"});
    };
    struct Case {
        const char* name;
        std::vector<ManifestEntry> entries;
        std::optional<std::string> problem;
    };
    const std::string sum = "the snapshot is over 500 MB (the limit)";
    // MB is decimal here, so the limit is 500000000 bytes. In the row with a, b and c the sum is
    // already 600000000 after b, yet the message must name c: the search for a single big file has
    // to finish before the sum is reported. In the last row INT64_MIN plus -1 doesn't fit in 64
    // bits, and the overflow must count as over the limit, not as a small sum.
    const Case cases[] = {
        {"20000 files", files(20000, 0), std::nullopt},
        {"20001 files, whatever their size", files(20001, 600000000), "the snapshot has 20001 files (limit 20000)"},
        {"one file of exactly the limit", files(1, 500000000), std::nullopt},
        {"one file past it", {{"a", 1, 420, "h"}, {"big.bin", 500000001, 420, "h"}},
         "big.bin is over the snapshot limit (500 MB)"},
        {"a sum of exactly the limit", files(2, 250000000), std::nullopt},
        {"two files of 300 MB", files(2, 300000000), sum},
        {"a big file found after the sum passed the limit",
         {{"a", 300000000, 420, "h"}, {"b", 300000000, 420, "h"}, {"c", 600000000, 420, "h"}},
         "c is over the snapshot limit (500 MB)"},
        {"a sum that overflows", {{"a", INT64_MIN, 420, "h"}, {"b", -1, 420, "h"}}, sum},
    };
    for (const auto& c : cases) EXPECT_EQ(Snapshot::limitProblem(c.entries), c.problem) << c.name;
}

// A project folder with a file, links and an outside folder beside it.
class SnapshotEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path() + "/project";
        outside = tmp.path() + "/outside";
        std::filesystem::create_directories(root + "/inner");
        std::filesystem::create_directories(outside);
        // The text is "abc" so that abcDigest applies. The mode is set explicitly afterwards
        // because the umask would otherwise influence it.
        testsupport::writeText(root + "/inner/a.txt", "abc");
        testsupport::writeText(outside + "/secret.txt", "do not send");
        ::chmod((root + "/inner/a.txt").c_str(), 0640);
    }

    testsupport::TempDir tmp;
    std::string root, outside;
};

TEST_F(SnapshotEntryTest, LinkEntryHashesItsTargetText) {
    // Nothing named "abc" exists in the project, so the link dangles. Its entry must still be
    // made, as it describes the link's text and not a file.
    ASSERT_EQ(::symlink("abc", (root + "/ln").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/passwd", (root + "/escape").c_str()), 0);
    auto e = Snapshot::entry(root, "ln");
    // The size of a link is the length of its target text: 3 for "abc", 11 for "/etc/passwd"
    // below.
    EXPECT_EQ(e, (ManifestEntry{"ln", 3, 41453, abcDigest}));
    EXPECT_TRUE(e.isSymlink());
    // A link as the last component is sent as a link, never followed.
    EXPECT_EQ(Snapshot::entry(root, "escape"),
              (ManifestEntry{"escape", 11, 41453, "74acf31844532670be412c65b8251ee55d072549080b1cffdbea6b1a192230a0"}));
}

TEST_F(SnapshotEntryTest, FileOverSeveralChunks) {
    std::string contents;
    // Two and a half chunks, so the read loop meets full chunks and a short last one. Counting
    // upwards makes the chunks differ, and one that is lost, repeated or swapped changes the
    // digest.
    for (std::size_t i = 0; contents.size() < 5 * Snapshot::chunkBytes / 2; ++i) contents += std::to_string(i) + ",";
    // The loop stops a little past the wanted size, in the middle or at the end of a number; this
    // cuts it to the exact length.
    contents.resize(5 * Snapshot::chunkBytes / 2);
    testsupport::writeText(root + "/big.bin", contents);
    ::chmod((root + "/big.bin").c_str(), 0755);
    testsupport::writeText(root + "/empty", "");
    ::chmod((root + "/empty").c_str(), 0644);

    auto list = Snapshot::entries(root, {"big.bin", "inner/a.txt", "empty"});
    ASSERT_EQ(list.size(), 3u);
    // A regular file's mode has the permission bits alone: 0755, without the type bits that a
    // link's mode carries.
    EXPECT_EQ(list[0], (ManifestEntry{"big.bin", static_cast<std::int64_t>(contents.size()), 0755,
                                      support::crypto::hex(support::crypto::sha256(contents))}));
    EXPECT_EQ(list[1], (ManifestEntry{"inner/a.txt", 3, 0640, abcDigest}));
    EXPECT_EQ(list[2], (ManifestEntry{"empty", 0, 0644, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
}

TEST_F(SnapshotEntryTest, LinkedFoldersAndRootsThatStayInside) {
    // A link to a folder may be passed through as long as it ends inside the project. The entry
    // keeps the path that was asked for, docs/a.txt, and not the resolved inner/a.txt.
    ASSERT_EQ(::symlink("inner", (root + "/docs").c_str()), 0);
    // The root may itself be a link. Both sides have to be resolved before they are compared, or
    // each file would seem to lie outside.
    ASSERT_EQ(::symlink(root.c_str(), (tmp.path() + "/rootlink").c_str()), 0);
    EXPECT_EQ(Snapshot::entry(root, "docs/a.txt"), (ManifestEntry{"docs/a.txt", 3, 0640, abcDigest}));
    EXPECT_EQ(Snapshot::entry(tmp.path() + "/rootlink", "inner/a.txt"), (ManifestEntry{"inner/a.txt", 3, 0640, abcDigest}));
    EXPECT_EQ(Snapshot::entry(root + "/", "docs/a.txt").sha256, abcDigest);
}

TEST_F(SnapshotEntryTest, FailuresNameThePathAndStopTheList) {
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/ext").c_str()), 0);
    // A relative target starts at the folder that holds the link: from project/inner, two steps up
    // lead out of the project to the outside folder next to it.
    ASSERT_EQ(::symlink("../../outside", (root + "/inner/rel").c_str()), 0);
    // Opening a pipe for reading waits for a writer, and none comes here, so a plain open would
    // hang the test.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
    struct Case {
        std::string path;
        int errorNumber;  // 0: refused by the snapshot itself
    };
    const Case cases[] = {
        {"missing.txt", ENOENT},
        {"nope/a.txt", ENOENT},
        {"inner", EISDIR},
        {"inner/", EISDIR},
        {"ext/secret.txt", 0},         // a linked folder out of the project
        {"inner/rel/secret.txt", 0},   // the same through a relative link
        {"../outside/secret.txt", 0},
        {"pipe", 0},                   // would block the open or the read
        {std::string("inner/a.txt\0x", 13), EINVAL},
    };
    for (const auto& c : cases) {
        try {
            // The first path is good, so the throw also shows that one failure discards the
            // entries already made.
            Snapshot::entries(root, {"inner/a.txt", c.path});
            ADD_FAILURE() << c.path << " gave entries";
        } catch (const Snapshot::Error& e) {
            EXPECT_EQ(e.errorNumber(), c.errorNumber) << c.path << ": " << e.what();
            // c_str() ends at the NUL, so for the last row only "inner/a.txt" is looked for in the
            // message.
            EXPECT_NE(std::string(e.what()).find(c.path.c_str()), std::string::npos) << e.what();
        }
    }
}

TEST_F(SnapshotEntryTest, DeviceIsRefusedBeforeItIsOpened) {
    // The link leads out of the project, so this first check works without any right to create
    // device nodes and runs even where the rest is skipped.
    ASSERT_EQ(::symlink("/dev", (root + "/devices").c_str()), 0);
    EXPECT_THROW(Snapshot::entry(root, "devices/zero"), Snapshot::Error);  // outside
    // A device node inside the project (mknod works for root, which runs CI; skip otherwise).
    if (::mknod((root + "/zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)) != 0) GTEST_SKIP() << "no mknod";
    try {
        Snapshot::entry(root, "zero");
        ADD_FAILURE() << "a device gave an entry";
    } catch (const Snapshot::Error& e) {
        // Zero means that the snapshot refused the node itself. An error from a failed system call
        // would carry that call's number.
        EXPECT_EQ(e.errorNumber(), 0) << e.what();
    }
}

}  // namespace
