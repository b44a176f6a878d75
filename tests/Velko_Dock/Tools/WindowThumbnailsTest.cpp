// Window pictures: captured at most 640 wide (never enlarged), kept per window, and pruned to live
// windows once the cache holds more than 80.
#include <gtest/gtest.h>

#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"

namespace {

using namespace platform;
using velko::WindowInfo;
using velko::WindowThumbnails;

// Cases run on a simulated desktop with a fresh cache each, so neither pictures nor capture counts
// carry over from one test to the next.
class WindowThumbnailsTest : public ::testing::Test {
protected:
    // Declared before the cache because the cache is built from its services. Members are
    // destroyed in reverse order, so the world also outlives the cache.
    toolstest::ToolsWorld world;
    WindowThumbnails thumbnails{world.services};

    // Only the number is filled in. The sizes and colours the tests expect therefore come from the
    // simulated window with that number, not from this record.
    WindowInfo info(WindowNumber id) {
        WindowInfo w;
        w.id = id;
        return w;
    }
    // Loads and lets every capture come back; true when `done` ran.
    bool load(const std::vector<WindowInfo>& windows) {
        // The callback writes to this local by reference, so the queue has to be drained before
        // the function returns.
        bool done = false;
        thumbnails.load(windows, 640, [&] { done = true; });
        world.queue.runPending();
        return done;
    }
};

// The scale is the smaller of 1 and 640 / width, applied to both sides. 2000 × 1000 gives 0.32 and
// so 640 × 320, while 300 × 200 stays as it is. A side that would come out below one pixel is
// raised to 1, and the 1e300 square shows that a huge frame is scaled before it has to fit an int.
TEST(WindowThumbnailsSizeTest, ScaledToTheMaximumWidthButNeverUp) {
    const struct {
        support::Size frame;
        int width, height;
    } cases[] = {
        {{1280, 800}, 640, 400}, {{300, 200}, 300, 200}, {{2000, 1000}, 640, 320},
        {{0.5, 40}, 1, 40},      {{640, 0.2}, 640, 1},  {{1e300, 1e300}, 640, 640},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowThumbnails::captureSize(c.frame, 640), std::make_pair(c.width, c.height))
            << c.frame.width << " × " << c.frame.height;
    }
}

// With a height limit too, the tighter of the two ratios wins and fractions are cut off. 1280 ×
// 800 in 180 × 111.6 takes min(0.1406, 0.1395), giving 178.56 × 111.6 and so 178 × 111. Rounding
// to nearest would give 179 × 112, larger than the box is high.
TEST(WindowThumbnailsSizeTest, FittedIntoTheCardsPictureArea) {
    // The switcher's grid card: 180 × 111.6, or twice that at a device pixel ratio of 2.
    const struct {
        support::Size frame, box;
        int width, height;
    } cases[] = {
        {{1280, 800}, {180, 111.6}, 178, 111}, {{300, 300}, {180, 111.6}, 111, 111},
        {{1920, 200}, {180, 111.6}, 180, 18},  {{100, 50}, {180, 111.6}, 100, 50},
        {{1280, 800}, {360, 223.2}, 357, 223}, {{0.5, 40}, {180, 111.6}, 1, 40},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowThumbnails::captureSize(c.frame, c.box.width, c.box.height), std::make_pair(c.width, c.height))
            << c.frame.width << " × " << c.frame.height << " in " << c.box.width << " × " << c.box.height;
}

TEST_F(WindowThumbnailsTest, CapturesEachListedWindowAtItsSizeOneChangeEach) {
    const Pid a = world.addApp(501, "A");
    const auto big = world.addWindow(a, "Big", {0, 0, 1280, 800}, [](SimWindow& w) { w.color = 0xFFFF0000; });
    const auto small = world.addWindow(a, "Small", {0, 0, 300, 200});
    // Listed in the load but not shareable, so it ends up with no picture, no change signal and no
    // capture.
    const auto notOffered = world.addWindow(a, "Secret", {0, 0, 300, 200}, [](SimWindow& w) { w.shareable = false; });
    world.addWindow(a, "Not listed", {0, 0, 300, 200});
    toolstest::SignalCount changes(&thumbnails, &WindowThumbnails::imagesChanged);

    EXPECT_TRUE(load({info(big), info(small), info(notOffered)}));
    // One signal for each picture stored, not one for the whole load.
    EXPECT_EQ(changes.count(), 2);
    ASSERT_EQ(thumbnails.images().size(), 2u);
    EXPECT_EQ(thumbnails.images().at(big).size(), QSize(640, 400));
    EXPECT_EQ(thumbnails.images().at(big).pixel(10, 10), 0xFFFF0000u);
    EXPECT_EQ(thumbnails.images().at(small).size(), QSize(300, 200));
    EXPECT_EQ(world.sim.captureCount(), 2);
}

TEST_F(WindowThumbnailsTest, AnEmptyListOrNoPermissionAsksNothingAndChangesNothing) {
    const Pid a = world.addApp(501, "A");
    const auto w = world.addWindow(a, "W", {0, 0, 300, 200});
    // The callback runs even when there is nothing to capture, so a caller waiting for it is not
    // left hanging.
    EXPECT_TRUE(load({}));
    EXPECT_EQ(world.sim.shareableContentRequests(), 0);

    ASSERT_TRUE(load({info(w)}));
    ASSERT_EQ(thumbnails.images().size(), 1u);
    world.sim.setScreenCaptureAllowed(false);
    toolstest::SignalCount changes(&thumbnails, &WindowThumbnails::imagesChanged);
    EXPECT_TRUE(load({info(w)}));
    // Still the one request from the first load: without permission the load ends before asking
    // for the shareable content.
    EXPECT_EQ(world.sim.shareableContentRequests(), 1);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(thumbnails.images().size(), 1u);  // the earlier picture stays
}

TEST_F(WindowThumbnailsTest, AFailedCaptureOrUnreadableContentKeepsTheEarlierPicture) {
    const Pid a = world.addApp(501, "A");
    const auto w = world.addWindow(a, "W", {0, 0, 300, 200}, [](SimWindow& s) { s.color = 0xFF00FF00; });
    const auto other = world.addWindow(a, "Other", {0, 0, 300, 200}, [](SimWindow& s) { s.color = 0xFF0000FF; });
    ASSERT_TRUE(load({info(w)}));

    // Fails for this window alone, which shows that one failed capture does not stop the rest of
    // the same load.
    world.sim.setCaptureFails(w, true);
    toolstest::SignalCount changes(&thumbnails, &WindowThumbnails::imagesChanged);
    EXPECT_TRUE(load({info(w), info(other)}));
    EXPECT_EQ(changes.count(), 1);  // only the other window's picture
    EXPECT_EQ(thumbnails.images().at(w).pixel(0, 0), 0xFF00FF00u);
    EXPECT_EQ(thumbnails.images().at(other).pixel(0, 0), 0xFF0000FFu);

    world.sim.setShareableContentAvailable(false);
    // Captures work again, so the unavailable content is the only thing that can keep this load
    // from storing a picture.
    world.sim.setCaptureFails(w, false);
    EXPECT_TRUE(load({info(w)}));
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(WindowThumbnailsTest, PrunesToLiveWindowsOnlyAboveEighty) {
    const Pid a = world.addApp(501, "A");
    const Pid b = world.addApp(502, "B");
    std::vector<WindowInfo> ofA, ofB;
    for (int i = 0; i < 40; ++i) ofA.push_back(info(world.addWindow(a, "a", {0, 0, 300, 200})));
    for (int i = 0; i < 40; ++i) ofB.push_back(info(world.addWindow(b, "b", {0, 0, 300, 200})));
    std::vector<WindowInfo> all = ofA;
    all.insert(all.end(), ofB.begin(), ofB.end());
    ASSERT_TRUE(load(all));
    ASSERT_EQ(thumbnails.images().size(), 80u);

    // B quits; with exactly 80 pictures nothing is pruned.
    world.sim.terminateApplication(b);
    // Reloading A's forty replaces entries under the same numbers, so the count stays at 80 and
    // does not pass the limit.
    ASSERT_TRUE(load(ofA));
    EXPECT_EQ(thumbnails.images().size(), 80u);

    // The 81st picture prunes B's forty in one change.
    const auto extra = world.addWindow(a, "a", {0, 0, 300, 200});
    toolstest::SignalCount changes(&thumbnails, &WindowThumbnails::imagesChanged);
    ASSERT_TRUE(load({info(extra)}));
    EXPECT_EQ(changes.count(), 2);  // the new picture, then the pruning
    // A's forty and the new window remain: 81 less B's 40. A's windows were not in this load, so
    // what counts is whether a window still exists, not whether it was listed.
    EXPECT_EQ(thumbnails.images().size(), 41u);
    for (const auto& w : ofB) EXPECT_FALSE(thumbnails.images().count(w.id));
    EXPECT_TRUE(thumbnails.images().count(extra));
}

TEST_F(WindowThumbnailsTest, ResultsArrivingAfterTheCacheIsGoneAreDropped) {
    const Pid a = world.addApp(501, "A");
    const auto w = world.addWindow(a, "W", {0, 0, 300, 200});
    {
        // Destroyed at the end of the block, while the results of its load are still waiting in
        // the queue.
        WindowThumbnails shortLived(world.services);
        shortLived.load({info(w)}, 640);
    }
    world.queue.runPending();  // nothing to store into: no crash
    SUCCEED();
}

// A load is one piece of background work that captures its windows in turn, not one for each window:
// pictures held all at once, on threads made for them, kept their memory long after. A window's picture
// of the same size is written into the buffer it had.
TEST_F(WindowThumbnailsTest, ALoadCapturesItsWindowsInTurnInOnePieceOfWorkAndKeepsEachBuffer) {
    // Runs the work at once on the calling thread and counts the calls, so the count is the number
    // of pieces a load was split into.
    struct Counting final : velko::Background {
        void run(Work work) override {
            ++runs;
            if (work) work();
        }
        int runs = 0;
    } counting;
    // The world's own services except for the background, which is the counting one.
    velko::ToolServices services{world.sim.desktop(), world.queue, counting, world.hotKeyHandler};
    WindowThumbnails pictures{services};
    const Pid a = world.addApp(501, "A");
    std::vector<WindowInfo> four;
    for (int i = 0; i < 4; ++i)
        four.push_back(info(world.addWindow(a, "W", {0, 0, 300, 300}, [](SimWindow& w) { w.color = 0xFF00FF00; })));
    // The height limit comes after the callback, hence the empty callback. Each 300 × 300 window
    // is scaled by 0.372 to 111.6 and cut to 111 × 111.
    pictures.load(four, 180, {}, 111.6);
    world.queue.runPending();
    EXPECT_EQ(counting.runs, 1);
    ASSERT_EQ(pictures.images().size(), 4u);
    EXPECT_EQ(pictures.images().at(four[0].id).size(), QSize(111, 111));
    EXPECT_EQ(pictures.images().at(four[3].id).pixel(5, 5), 0xFF00FF00u);

    // constBits() reads the address without detaching the image. bits() could copy a shared image
    // and return a different buffer.
    const uchar* buffer = pictures.images().at(four[0].id).constBits();
    pictures.load({four[0]}, 180, {}, 111.6);
    world.queue.runPending();
    EXPECT_EQ(pictures.images().at(four[0].id).constBits(), buffer);
}

}  // namespace
