/*
 * Subclasses of the tools' controllers override their entry points to append a line of text to one
 * common list, so a test can check which calls were made and in what order. RecordedTools owns
 * that list, passes it by reference to its recorders and holds a Scope for each of them. A test
 * keeps one RecordedTools alive while the code under test runs, then compares what take() returns.
 * Methods that are not overridden keep the behaviour of the real class.
 */
#pragma once
// Stand-ins for the tools' controllers that write down which entry point was called, installed as the
// shared instances for the length of a test.
#include <memory>
#include <string>
#include <vector>

#include "Velko_Dock/Tools/DockNumbers.hpp"
#include "Velko_Dock/Tools/DockPreviews.hpp"
#include "Velko_Dock/Tools/PlacementPanel.hpp"
#include "Velko_Dock/Tools/WindowSnapping.hpp"
#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Tools/YellowButtonWatch.hpp"

namespace toolstest {

using Calls = std::vector<std::string>;

class RecordingSwitcher : public velko::WindowSwitcher {
public:
    RecordingSwitcher(velko::ToolServices& s, velko::WindowTools& t, Calls& calls) : WindowSwitcher(s, t), calls_(calls) {}
    void open(bool back, bool current) override {
        // Both flags go into the text: open(true, false) records "switcher.open backward all".
        calls_.push_back(std::string("switcher.open ") + (back ? "backward" : "forward") + (current ? " current" : " all"));
        // What an opening sets at once; the listing itself is left out.
        loading = true;
        steps = 0;
        backward = back;
    }
    void step(std::int64_t d) override { calls_.push_back("switcher.step " + std::to_string(d)); }
    void stepRow(std::int64_t d) override { calls_.push_back("switcher.stepRow " + std::to_string(d)); }
    void close() override { calls_.push_back("switcher.close"); }

private:
    Calls& calls_;
};

class RecordingPlacementPanel : public velko::PlacementPanel {
public:
    RecordingPlacementPanel(velko::ToolServices& s, velko::WindowTools& t, Calls& calls)
        : PlacementPanel(s, t), calls_(calls) {}
    void close() override { calls_.push_back("placement.close"); }
    void openForFocusedWindow() override { calls_.push_back("placement.openForFocusedWindow"); }

private:
    Calls& calls_;
};

// Tool must be constructible from the services and the window tools and have a virtual start();
// the name tells the recorders apart in the common list.
template <class Tool>
class RecordingStart : public Tool {
public:
    RecordingStart(velko::ToolServices& s, velko::WindowTools& t, Calls& calls, std::string name)
        : Tool(s, t), calls_(calls), name_(std::move(name)) {}
    void start() override { calls_.push_back(name_ + ".start"); }

private:
    Calls& calls_;
    std::string name_;
};

// Every recorder installed as the shared instance while it lives.
struct RecordedTools {
    RecordedTools(velko::ToolServices& services, velko::WindowTools& tools)
        : switcher(services, tools, calls),
          placement(services, tools, calls),
          snapping(services, tools, calls, "snapping"),
          yellowButton(services, tools, calls, "yellowButton"),
          previews(services, tools, calls, "previews"),
          numbers(services, tools, calls, "dockNumbers") {}

    // Declared before the recorders, which keep references to it, so it is built first and
    // destroyed last.
    Calls calls;
    RecordingSwitcher switcher;
    RecordingPlacementPanel placement;
    RecordingStart<velko::WindowSnapping> snapping;
    RecordingStart<velko::YellowButtonWatch> yellowButton;
    RecordingStart<velko::DockPreviews> previews;
    RecordingStart<velko::DockNumbers> numbers;

    // The scopes follow the recorders so that they end before the recorders they refer to are
    // destroyed.
    velko::WindowSwitcher::Scope switcherScope{switcher};
    velko::PlacementPanel::Scope placementScope{placement};
    velko::WindowSnapping::Scope snappingScope{snapping};
    velko::YellowButtonWatch::Scope yellowButtonScope{yellowButton};
    velko::DockPreviews::Scope previewsScope{previews};
    velko::DockNumbers::Scope numbersScope{numbers};

    Calls take() {
        Calls taken;
        // Swapping empties the list in place: the recorders' references stay valid, and the next
        // take() returns only later calls.
        taken.swap(calls);
        return taken;
    }
};

}  // namespace toolstest
