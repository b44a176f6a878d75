// The property decoders on what other clients may write: broken text, short or oversized values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x11/X11Properties.hpp"

namespace {

using namespace platform::x11;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct TextCase {
    const char* name;
    std::string input;
    std::string utf8;
    std::string latin1;
};

class X11TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(X11TextTest, DecodesAndReplacesInvalidSequences) {
    const auto& c = GetParam();
    EXPECT_EQ(utf8Text(bytes(c.input)), c.utf8);
    EXPECT_EQ(latin1Text(bytes(c.input)), c.latin1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, X11TextTest,
    ::testing::Values(TextCase{"ascii", "Terminal", "Terminal", "Terminal"},
                      TextCase{"cyrillic", "\xD0\x9E\xD0\xBA\xD0\xBD\xD0\xBE", "Окно", "\xC3\x90\xC2\x9E\xC3\x90\xC2\xBA\xC3\x90\xC2\xBD\xC3\x90\xC2\xBE"},
                      TextCase{"trailingNul", std::string("Doc\0", 4), "Doc", "Doc"},
                      TextCase{"latin1Byte", "caf\xE9", "caf\xEF\xBF\xBD", "caf\xC3\xA9"},
                      TextCase{"truncatedSequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD", "a\xC3\xA2\xC2\x82"},
                      TextCase{"overlongSlash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xC3\x80\xC2\xAF"},
                      TextCase{"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
                               "\xC3\xAD\xC2\xA0\xC2\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(X11WmClass, ReadsBothNamesAndNeedsTheClass) {
    EXPECT_EQ(wmClass(bytes(std::string("xterm\0XTerm\0", 12))), (WmClass{"xterm", "XTerm"}));
    // The last NUL is often left out.
    EXPECT_EQ(wmClass(bytes(std::string("xterm\0XTerm", 11))), (WmClass{"xterm", "XTerm"}));
    EXPECT_EQ(wmClass(bytes(std::string("\0Files\0", 7))), (WmClass{"", "Files"}));
    EXPECT_EQ(wmClass(bytes(std::string("caf\xE9\0Caf\xE9\0", 10)))->className, "Caf\xC3\xA9");
    EXPECT_EQ(wmClass(bytes("instance-only")), std::nullopt);
    EXPECT_EQ(wmClass(bytes(std::string("name\0", 5))), std::nullopt);
    EXPECT_EQ(wmClass({}), std::nullopt);
}

TEST(X11FrameExtents, NeedFourPlausibleValues) {
    const std::vector<std::uint32_t> good{1, 1, 20, 5}, shortList{1, 1, 20}, huge{1, 1, 0xFFFFFFF0u, 5};
    EXPECT_EQ(frameExtents(good), (FrameExtents{1, 1, 20, 5}));
    EXPECT_EQ(frameExtents(shortList), std::nullopt);
    EXPECT_EQ(frameExtents(huge), std::nullopt);
}

TEST(X11VisiblePart, IsTheClientWithTheDecorationsPaintedInTheFrameLessItsOwnShadow) {
    const struct {
        const char* desktop;
        int frameWidth, frameHeight;
        PixelRect client;
        FrameExtents frame, shadow;
        bool decorationsInFrame;
        PixelRect part;
    } cases[] = {
        // A frame that is all decoration: the whole of it.
        {"openbox", 402, 321, {1, 20, 400, 300}, {1, 1, 20, 1}, {}, true, {0, 0, 402, 321}},
        // Invisible borders of 10 around a title bar of 37 and a border of 1.
        {"mutter", 422, 358, {11, 37, 400, 300}, {1, 1, 37, 1}, {}, true, {10, 0, 402, 338}},
        // The title bar painted in the compositor's scene, not into the frame.
        {"kwin", 400, 330, {0, 30, 400, 300}, {0, 0, 30, 0}, {}, false, {0, 30, 400, 300}},
        // A window that decorates itself, not framed: its client less its shadow.
        {"client-side", 452, 352, {0, 0, 452, 352}, {}, {26, 26, 23, 29}, true, {26, 23, 400, 300}},
        // Extents that claim more than the frame holds are cut to it; nothing left is nothing.
        {"oversized", 400, 300, {0, 0, 400, 300}, {5, 5, 30, 5}, {}, true, {0, 0, 400, 300}},
        {"all shadow", 40, 40, {0, 0, 40, 40}, {}, {20, 20, 20, 20}, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visiblePart(c.frameWidth, c.frameHeight, c.client, c.frame, c.shadow, c.decorationsInFrame), c.part)
            << c.desktop;
}

TEST(X11RequestOffset, PlacesTheReferencePointTheWindowsGravityPicks) {
    const FrameExtents x{4, 6, 20, 10};
    const struct {
        std::uint32_t gravity;
        Offset offset;
    } cases[] = {
        {1, {0, 0}},  {2, {5, 0}},  {3, {10, 0}},  {4, {0, 15}},  {5, {5, 15}},   {6, {10, 15}},
        {7, {0, 30}}, {8, {5, 30}}, {9, {10, 30}}, {10, {4, 20}}, {0, {0, 0}},     {11, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(requestOffset(c.gravity, x), c.offset) << c.gravity;
}

TEST(X11Icon, PicksTheLargestCompleteIcon) {
    std::vector<std::uint32_t> values{2, 2, 1, 1, 1, 1, 3, 1, 7, 7, 7, 1, 1, 9};
    auto icon = largestIcon(values);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 2);
    EXPECT_EQ(icon->height, 2);
    EXPECT_EQ(icon->pixels, (std::vector<std::uint32_t>{1, 1, 1, 1}));

    // A size that runs past the values ends the list; what came before stays.
    std::vector<std::uint32_t> truncated{1, 1, 5, 100, 100, 0};
    EXPECT_EQ(largestIcon(truncated)->width, 1);
    std::vector<std::uint32_t> overflowing{0x10000, 0x10000, 1};
    EXPECT_EQ(largestIcon(overflowing), std::nullopt);
    EXPECT_EQ(largestIcon({}), std::nullopt);
}

}  // namespace
