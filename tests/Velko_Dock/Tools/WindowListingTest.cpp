// The window list: Accessibility windows merged with the window server's lists, and the windows of
// other Spaces that Accessibility cannot give.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "Velko_Dock/Tools/WindowListing.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/ToolsWorld.hpp"

namespace {

using namespace platform;
using velko::WindowInfo;
using velko::WindowTools;

// Turns the asynchronous listing into a plain return value: the callback fills a local, and
// running the queue's pending work delivers it before the local goes out of scope. A non-void
// function cannot use ASSERT, so a listing that does not arrive fails the test here and comes back
// as an empty list.
std::vector<WindowInfo> listWindows(toolstest::ToolsWorld& world, std::optional<Pid> pid = std::nullopt) {
    std::optional<std::vector<WindowInfo>> result;
    WindowTools::windows(world.services, pid, [&](std::vector<WindowInfo> list) { result = std::move(list); });
    EXPECT_FALSE(result) << "the list arrives on the main queue";
    world.queue.runPending();
    EXPECT_TRUE(result);
    return result.value_or(std::vector<WindowInfo>{});
}

// Lookup by window number. emplace keeps the first of two entries with the same number, so the map
// is smaller than the list when a window is listed twice.
std::map<WindowNumber, WindowInfo> byId(const std::vector<WindowInfo>& list) {
    std::map<WindowNumber, WindowInfo> map;
    for (const auto& w : list) map.emplace(w.id, w);
    return map;
}

// gtest makes a new fixture for each test, so each starts with its own world and can use the same
// pids again.
class WindowListingTest : public ::testing::Test {
protected:
    toolstest::ToolsWorld world;
};

// Twelve windows go in and four come out: two through Accessibility, two from the window server's
// list alone. The other eight each miss one of the conditions for being listed.
TEST_F(WindowListingTest, MergesAccessibilityWithTheWindowServerAndFiltersAsTheRulesSay) {
    const Pid safari = world.addApp(501, "Safari");
    const Pid agent = world.addApp(502, "Helper", ActivationPolicy::accessory);
    const Pid slow = world.addApp(503, "Slow");
    world.sim.setAnswerDelay(slow, 1.0);  // beyond the 0.25 s each application is given

    const auto front = world.addWindow(safari, "Front", {100, 100, 800, 600});
    const auto minimized = world.addWindow(safari, "Minimized", {0, 0, 500, 400}, [](SimWindow& w) { w.minimized = true; });
    const auto otherSpace = world.addWindow(safari, "Elsewhere", {30, 40, 200, 150}, [](SimWindow& w) { w.spaces = {2}; });
    // One point too narrow: "Elsewhere", also in Space 2, is 200 wide and listed, this one is 199
    // and dropped.
    world.addWindow(safari, "Narrow", {0, 0, 199, 500}, [](SimWindow& w) { w.spaces = {2}; });
    // Large enough, but without a title a window known only from the server's list is dropped. One
    // that Accessibility gives would take its application's name instead.
    world.addWindow(safari, "", {0, 0, 900, 700}, [](SimWindow& w) { w.spaces = {2}; });
    world.addWindow(safari, "Tiny", {0, 0, 99, 300});
    world.addWindow(safari, "Palette", {0, 0, 300, 300}, [](SimWindow& w) { w.subrole = "AXFloatingWindow"; });
    world.addWindow(safari, "Menu", {0, 0, 300, 300}, [](SimWindow& w) { w.layer = 101; });
    world.addWindow(agent, "Agent window", {0, 0, 800, 600});
    // The application answers too late for Accessibility to give this window, and being on the
    // active Space it does not qualify as a window of another Space either.
    world.addWindow(slow, "Slow on screen", {0, 0, 800, 600});
    // Still listed, because the server's list does not depend on the application answering in
    // time.
    const auto slowElsewhere = world.addWindow(slow, "Slow elsewhere", {10, 20, 800, 600}, [](SimWindow& w) { w.spaces = {3}; });
    // Not given by Accessibility and off screen, but on the active Space: not listed.
    world.addWindow(safari, "Hidden here", {0, 0, 800, 600}, [](SimWindow& w) {
        w.accessible = false;
        w.minimized = true;
    });

    const auto list = listWindows(world);
    const auto windows = byId(list);
    // The first size counts the entries, the second the distinct numbers, so a window merged in
    // twice would show as a difference. Both stop the test, since at() below throws for a number
    // that is not there.
    ASSERT_EQ(list.size(), 4u);
    ASSERT_EQ(windows.size(), 4u);

    const WindowInfo& f = windows.at(front);
    EXPECT_EQ(f.title, "Front");
    EXPECT_EQ(f.app, "Safari");
    EXPECT_EQ(f.pid, safari);
    EXPECT_EQ(f.frame, support::Rect(100, 100, 800, 600));
    EXPECT_TRUE(f.onScreen);
    EXPECT_FALSE(f.minimized);
    // The element is the mark of a window that Accessibility gave. The minimized one below has it
    // too, though it is off screen.
    EXPECT_TRUE(f.element);

    const WindowInfo& m = windows.at(minimized);
    EXPECT_TRUE(m.minimized);
    EXPECT_FALSE(m.onScreen);
    EXPECT_TRUE(m.element);

    // Taken from the server's list alone, so there is no element, and minimized stays false.
    for (auto number : {otherSpace, slowElsewhere}) {
        const WindowInfo& o = windows.at(number);
        EXPECT_FALSE(o.element);
        EXPECT_FALSE(o.minimized);
        EXPECT_FALSE(o.onScreen);
    }
    EXPECT_EQ(windows.at(otherSpace).frame, support::Rect(30, 40, 200, 150));
    EXPECT_EQ(windows.at(otherSpace).title, "Elsewhere");
    EXPECT_EQ(windows.at(slowElsewhere).app, "Slow");
}

TEST_F(WindowListingTest, OnScreenWindowsComeFirstEachGroupInTheServersOrder) {
    const Pid a = world.addApp(501, "A");
    const Pid b = world.addApp(502, "B");
    const auto a1 = world.addWindow(a, "a1", {0, 0, 400, 300});
    const auto aMin = world.addWindow(a, "a-min", {0, 0, 400, 300}, [](SimWindow& w) { w.minimized = true; });
    const auto b1 = world.addWindow(b, "b1", {0, 0, 400, 300});
    const auto bAway = world.addWindow(b, "b-away", {0, 0, 400, 300}, [](SimWindow& w) { w.spaces = {2}; });
    const auto b2 = world.addWindow(b, "b2", {0, 0, 400, 300});
    // Off-screen windows in front of the others in the full list still come after them.
    world.sim.orderWindows({bAway, aMin, b2, a1, b1});

    std::vector<WindowNumber> ids;
    for (const auto& w : listWindows(world)) ids.push_back(w.id);
    // The server's order is bAway, aMin, b2, a1, b1. The on-screen ones b2, a1, b1 move to the
    // front and bAway, aMin follow, each group keeping its order. a1 stays between b2 and b1:
    // windows are not gathered by application.
    EXPECT_EQ(ids, (std::vector<WindowNumber>{b2, a1, b1, bAway, aMin}));

    std::vector<WindowNumber> onlyB;
    for (const auto& w : listWindows(world, b)) onlyB.push_back(w.id);
    EXPECT_EQ(onlyB, (std::vector<WindowNumber>{b2, b1, bAway}));
}

// An empty world, an accessory application and an unknown pid all give an empty list. The last
// check, with a regular application in the same world, shows that it is the pid that decides.
TEST_F(WindowListingTest, NothingForNoRegularApplicationOrAPidThatIsNotOne) {
    EXPECT_TRUE(listWindows(world).empty());
    const Pid agent = world.addApp(502, "Helper", ActivationPolicy::accessory);
    world.addWindow(agent, "Agent window", {0, 0, 800, 600});
    const Pid a = world.addApp(501, "A");
    world.addWindow(a, "a1", {0, 0, 400, 300});
    EXPECT_TRUE(listWindows(world, agent).empty());
    EXPECT_TRUE(listWindows(world, 9999).empty());
    EXPECT_EQ(listWindows(world, a).size(), 1u);
}

// The title falls back to the application's name, and that name to a question mark, so the
// untitled window of the nameless application shows "?" for both.
TEST_F(WindowListingTest, UntitledWindowsTakeTheApplicationNameAndNamelessApplicationsAreQuestionMarks) {
    const Pid named = world.addApp(501, "Notes");
    const Pid nameless = world.addApp(502, std::nullopt);
    const auto n1 = world.addWindow(named, "", {0, 0, 400, 300});
    const auto n2 = world.addWindow(nameless, "", {0, 0, 400, 300});
    const auto windows = byId(listWindows(world));
    EXPECT_EQ(windows.at(n1).title, "Notes");
    EXPECT_EQ(windows.at(n2).title, "?");
    EXPECT_EQ(windows.at(n2).app, "?");
}

// Without trust no elements can be read, so "Here" on the active Space is lost, while "Away"
// passes on its title, size and Space from the server.
TEST_F(WindowListingTest, WithoutAccessibilityOnlyTitledWindowsOfOtherSpacesRemain) {
    const Pid a = world.addApp(501, "A");
    world.addWindow(a, "Here", {0, 0, 400, 300});
    const auto away = world.addWindow(a, "Away", {0, 0, 400, 300}, [](SimWindow& w) { w.spaces = {2}; });
    world.sim.setTrusted(false);
    const auto list = listWindows(world);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, away);
    EXPECT_FALSE(list[0].element);

    // Without a window list at all there is nothing to merge with.
    world.sim.setTrusted(true);
    // Trust is given back first, so the empty result can only come from the missing list.
    world.sim.setWindowListAvailable(false);
    EXPECT_TRUE(listWindows(world).empty());
}

// A window server that hands out fixed lists, for entries the simulated one never produces.
class FixedWindowServer : public WindowServer {
public:
    // An unset list stands for a server that gives none, which is different from an empty one.
    std::optional<std::vector<WindowDescription>> onScreen, all;
    // A window without an entry here gets an empty answer, meaning that its Spaces are unknown.
    std::map<WindowNumber, std::vector<SpaceId>> spaces;
    SpaceId active = 1;
    int spaceQueries = 0;

    // Looks only at onScreenOnly; any other option is ignored.
    std::optional<std::vector<WindowDescription>> windowList(WindowListOptions options) override {
        return options.onScreenOnly ? onScreen : all;
    }
    std::vector<SpaceId> spacesForWindow(WindowNumber window) override {
        ++spaceQueries;
        auto it = spaces.find(window);
        return it == spaces.end() ? std::vector<SpaceId>{} : it->second;
    }
    SpaceId activeSpace() override { return active; }
};

// Makes an entry with number, layer, owner and flag all set, so a test can take away one field and
// know that this field decides the outcome.
WindowDescription described(WindowNumber number, Pid pid, std::string name, WindowBounds bounds,
                            bool onScreen = false) {
    WindowDescription d;
    d.number = number;
    d.layer = 0;
    d.ownerPid = pid;
    d.name = std::move(name);
    d.onScreen = onScreen;
    d.bounds = bounds;
    return d;
}

TEST_F(WindowListingTest, ServerEntriesLackingWhatTheyNeedAreSkippedAndMissingXOrYIsZero) {
    FixedWindowServer server;
    Desktop desktop = world.sim.desktop();
    // The simulated desktop with only its window server replaced. The parts are given by position,
    // so their order must match the members of Desktop.
    Desktop fixed{server,           desktop.accessibility, desktop.workspace,     desktop.screens,
                  desktop.events,   desktop.hotKeys,       desktop.screenCapture, desktop.preferences,
                  desktop.notifications, desktop.loginItem, desktop.windowManager, desktop.features};
    // Pid 7 is not an application of the simulated world, so whatever is listed must come from the
    // fixed server lists.
    const std::vector<velko::ApplicationEntry> apps{{7, "Seven"}, {7, "Second name"}};

    WindowDescription noLayer = described(1, 7, "No layer", {0, 0, 800, 600});
    noLayer.layer.reset();
    WindowDescription noNumber = described(2, 7, "No number", {0, 0, 800, 600});
    noNumber.number.reset();
    WindowDescription noOwner = described(3, 7, "No owner", {0, 0, 800, 600});
    noOwner.ownerPid.reset();
    WindowDescription noFlag = described(4, 7, "No flag", {std::nullopt, 5, 300, 200});
    noFlag.onScreen.reset();  // absent counts as off screen
    WindowDescription noHeight = described(5, 7, "No height", {0, 0, 800, std::nullopt});
    WindowDescription noY = described(6, 7, "No y", {9, std::nullopt, 300, 200});
    WindowDescription sameSpace = described(8, 7, "Here", {0, 0, 800, 600});
    WindowDescription unknownSpaces = described(9, 7, "Unknown", {0, 0, 800, 600});
    server.onScreen = std::vector<WindowDescription>{};
    server.all = std::vector<WindowDescription>{noLayer, noNumber, noOwner, noFlag, noHeight, noY, sameSpace, unknownSpaces};
    // Entries 1, 2, 3 and 5 are put in Space 2 as well, so that their Space cannot be the reason
    // they are skipped.
    for (WindowNumber n : {1, 2, 3, 4, 5, 6}) server.spaces[n] = {2};
    // Window 8 is in the active Space 1 as well as in 2, and window 9 has no entry, so both are
    // dropped at the Space test. With 4 and 6, which pass it, they make the four queries counted
    // below.
    server.spaces[8] = {1, 2};

    const auto list = WindowTools::windowList(fixed, apps, world.background);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 4u);
    EXPECT_EQ(list[0].frame, support::Rect(0, 5, 300, 200));
    EXPECT_EQ(list[0].app, "Seven");  // the first name of a pid wins
    EXPECT_EQ(list[1].id, 6u);
    EXPECT_EQ(list[1].frame, support::Rect(9, 0, 300, 200));
    // The Spaces are asked only of windows that pass every other test.
    EXPECT_EQ(server.spaceQueries, 4);

    // Missing lists are empty lists.
    server.onScreen.reset();
    // With both lists unset, the fixed server now answers nullopt whichever list is asked for.
    server.all.reset();
    EXPECT_TRUE(WindowTools::windowList(fixed, apps, world.background).empty());
}

// Accessibility as the simulated desktop gives it, noting the threads that ask for applications.
class ThreadNotingAccessibility final : public Accessibility {
public:
    explicit ThreadNotingAccessibility(Accessibility& inner) : inner_(inner) {}
    bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
    bool requestTrust() override { return inner_.requestTrust(); }
    // May be called from several threads at once. The lock covers only the noting and is released
    // before the inner call, so that applications can still be read side by side.
    AXElementRef applicationElement(Pid pid) override {
        {
            std::lock_guard lock(mutex);
            threads.insert(::gettid());
        }
        return inner_.applicationElement(pid);
    }
    AXElementRef systemWideElement() override { return inner_.systemWideElement(); }

    std::mutex mutex;
    // Read without the lock by the test, which is sound only once the runner has ended and no work
    // can still be adding to it.
    std::set<pid_t> threads;

private:
    Accessibility& inner_;
};

TEST_F(WindowListingTest, ApplicationsAreReadOnTheRunnersThreadsAndTheCallersAlsoWhenTheRunnerIsBusy) {
    std::vector<velko::ApplicationEntry> apps;
    for (Pid pid = 601; pid <= 606; ++pid) {
        world.addApp(pid, "App " + std::to_string(pid));
        world.addWindow(pid, "Window", {0, 0, 800, 600});
        apps.push_back({pid, "App " + std::to_string(pid)});
    }
    Desktop desktop = world.sim.desktop();
    ThreadNotingAccessibility noting(desktop.accessibility);
    Desktop watched{desktop.windowServer,  noting,          desktop.workspace,     desktop.screens,
                    desktop.events,        desktop.hotKeys, desktop.screenCapture, desktop.preferences,
                    desktop.notifications, desktop.loginItem, desktop.windowManager, desktop.features};

    // Listed again and again, as each opening of the switcher does: no thread is made for a listing.
    {
        // The inner scope ends the runner, which waits for its work, before the noted threads are
        // read. The noting object is declared outside it and so outlives that work.
        velko::ThreadBackground helpers(2);
        for (int round = 0; round < 10; ++round) EXPECT_EQ(WindowTools::windowList(watched, apps, helpers).size(), 6u);
    }
    // The bound is an upper one, as the caller may read applications before a helper gets to them.
    // Threads made for each of the ten listings would push the count past it.
    EXPECT_LE(noting.threads.size(), 3u) << "the caller and the runner's two threads";

    // Made on the runner's only thread, which therefore cannot help: the caller reads them all itself.
    velko::ThreadBackground one(1);
    // Declared after the runner and therefore destroyed before it, so the drain below is needed:
    // it makes the work finish while this variable still exists, and before it is read.
    std::size_t listed = 0;
    // The listing occupies the one thread that could run its helpers. If it waited for a helper to
    // start, it would wait forever.
    one.run([&] { listed = WindowTools::windowList(watched, apps, one).size(); });
    one.drain();
    EXPECT_EQ(listed, 6u);
}

// The active Space is 4. {2, 3} leaves it out and gives true; {2, 4} contains it and gives false;
// an empty list means unknown and also gives false.
TEST(IsOnOtherSpaceTest, OnlyWhenTheWindowsSpacesAreKnownAndExcludeTheActiveOne) {
    FixedWindowServer server;
    server.active = 4;
    const struct {
        std::vector<SpaceId> spaces;
        bool expected;
    } cases[] = {{{}, false}, {{4}, false}, {{2, 4}, false}, {{2}, true}, {{2, 3}, true}};
    for (const auto& c : cases) {
        server.spaces[77] = c.spaces;
        EXPECT_EQ(velko::isOnOtherSpace(server, 77), c.expected) << ::testing::PrintToString(c.spaces);
    }
}

// Frame, on-screen flag and pid take no part in equality, so a window that only moved still equals
// its earlier entry.
TEST(WindowInfoTest, EqualByNumberTitleAndMinimizedHashedByNumber) {
    WindowInfo a;
    a.id = 5;
    a.title = "Doc";
    a.frame = support::Rect(0, 0, 10, 10);
    WindowInfo b = a;
    b.frame = support::Rect(50, 50, 300, 300);
    b.onScreen = !a.onScreen;
    b.pid = 9;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<WindowInfo>()(a), std::hash<WindowInfo>()(b));
    WindowInfo c = a;
    c.title = "Other";
    WindowInfo d = a;
    d.minimized = true;
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    // Unequal values may share a hash. Minimizing a window changes equality but not the hash, so a
    // hashed container tells the two apart by comparing them.
    EXPECT_EQ(std::hash<WindowInfo>()(a), std::hash<WindowInfo>()(d));
}

TEST_F(WindowListingTest, FocusedWindowOfTheFrontmostApplication) {
    const Pid a = world.addApp(501, "A");
    const auto w = world.addWindow(a, "a1", {0, 0, 400, 300});
    // The outer optional tells an answer of null from no answer at all: the callback must come
    // even when there is no focused window to give.
    auto ask = [&] {
        std::optional<AXElementRef> got;
        velko::focusedWindow(world.services, [&](AXElementRef element) { got = element; });
        world.queue.runPending();
        EXPECT_TRUE(got);
        return got.value_or(nullptr);
    };
    // The application has a window, but being open is not enough while no application is
    // frontmost.
    EXPECT_FALSE(ask());  // nothing frontmost
    world.sim.setFrontmost(a);
    AXElementRef focused = ask();
    ASSERT_TRUE(focused);
    EXPECT_EQ(*focused->windowNumber().value, w);
    world.sim.setAnswerDelay(a, 0.6);  // beyond its half second
    // A late application gives null through the same callback, even though it is still frontmost
    // and its window still exists.
    EXPECT_FALSE(ask());
}

}  // namespace
