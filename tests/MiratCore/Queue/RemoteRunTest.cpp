/*
 * Checks which commands RemoteRun refuses to send to another machine, and how it cuts arguments
 * into words. A refusal is a text that names the offending step, and no value means that the
 * command may go.
 */
#include <gtest/gtest.h>

#include "MiratCore/Queue/RemoteRun.hpp"

using namespace mirat;

TEST(RemoteRunTest, RefusesReleaseSigningAndInstallSteps) {
    const std::string tail = " is a release, signing or install step";
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> refusal;
    };
    // Refused words are searched in the lowercased command, even inside longer words and across
    // arguments, so git and push match together. For xcodebuild only the whole word archive
    // counts, with its quotes removed, and -archivePath alone passes.
    const Case cases[] = {
        {{"xcodebuild", "-scheme", "App", "archive"}, "xcodebuild archive is a release step"},
        {{"xcodebuild", "-exportArchive", "-archivePath", "x"}, "xcodebuild -exportArchive is a release step"},
        {{"xcodebuild", "-archivePath", "out", "build"}, std::nullopt},
        {{"xcodebuild", "-scheme", "'archive'"}, "xcodebuild archive is a release step"},
        {{"git", "push", "origin"}, "\"git push\"" + tail},
        {{"CODESIGN", "-s", "x"}, "\"codesign\"" + tail},
        {{"/usr/bin/codesigning-helper"}, "\"codesign\"" + tail},
        {{"security", "find-identity"}, "\"security\"" + tail},
        {{"security"}, "\"security\"" + tail},
        {{"security-check"}, std::nullopt},
        {{"make", "test"}, std::nullopt},
        {{"echo", "git pushed"}, "\"git push\"" + tail},
        // The Kelvin sign lowercases to k.
        {{"p\u212AGBUILD"}, "\"pkgbuild\"" + tail},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(RemoteRun::refusal(c.args), c.refusal) << shown;
    }
    EXPECT_EQ(RemoteRun::refusedWords.size(), 21u);
    // The blank at the end is what lets security-check through while a lone security is still
    // refused.
    EXPECT_EQ(RemoteRun::refusedWords[6], "security ");
}

TEST(RemoteRunTest, TokensSplitAtSixCharacters) {
    // Blank, tab, newline, semicolon and both quotes separate words; a comma does not. Empty
    // pieces between neighbouring separators are dropped.
    EXPECT_EQ(RemoteRun::tokens("a;b 'c d'"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(RemoteRun::tokens("\"x\"\ty\nz,w"), (std::vector<std::string>{"x", "y", "z,w"}));
    EXPECT_TRUE(RemoteRun::tokens(" ;'\" ").empty());
}
