/*
 * Keeps the window tools' switches and permission flags in step with the user defaults and the
 * system, and turns global hot keys into tool actions. The constructor only reads; keys are
 * grabbed when registerHotKeys runs, which the setters of key-driven tools call as well. Each key
 * held is recorded in refs_, so a repeated registration is skipped and the destructor knows what
 * to release. A press returns through the installed handler to hotKeyPressed, which picks the tool
 * by the range of the id. Queued callbacks that use this object hold a weak pointer to alive_ and
 * do nothing once it is gone.
 */
#include "Velko_Dock/Tools/WindowTools.hpp"

#include <cmath>

#include "Velko_Dock/Tools/DockItems.hpp"
#include "Velko_Dock/Tools/DockNumbers.hpp"
#include "Velko_Dock/Tools/DockPreviews.hpp"
#include "Velko_Dock/Tools/PlacementPanel.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "Velko_Dock/Tools/WindowSnapping.hpp"
#include "Velko_Dock/Tools/YellowButtonWatch.hpp"

namespace velko {

namespace {

namespace mod = platform::hotKeyModifier;

constexpr int pollPasses = 60;
constexpr double pollInterval = 1.0;

// The switcher's hot keys: id, key code, mask.
struct HotKey {
    std::uint32_t id, keyCode, modifiers;
};
// hotKeyPressed tests these ids as literal numbers: 10 to 12 as a range, 11 for stepping
// backwards, 12 as a flag for opening. An id changed here has to change there too.
constexpr HotKey switcherKeys[] = {
    {10, 48, mod::option},                // ⌥Tab
    {11, 48, mod::option | mod::shift},  // ⌥⇧Tab
    {12, 50, mod::option},                // ⌥ and the grave-accent key
};
constexpr HotKey placementPanelHotKey{20, 3, mod::option | mod::command};  // ⌥⌘F
constexpr std::uint32_t controlOption = mod::control | mod::option;
// Key codes of the digits 1 to 9 (ANSI positions).
constexpr std::uint32_t digitKeyCodes[] = {18, 19, 20, 21, 23, 22, 26, 28, 25};

// A tool reads its own switch in start(), as YellowButtonWatch does, so the same call turns it on
// or off. With no instance installed nothing happens; the stored setting counts at the next start.
template <class T>
void startIfAny() {
    if (T* tool = T::sharedIfAny()) tool->start();
}

}  // namespace

// Registration and dispatch both read this one table, so a key and the zone it places into cannot
// drift apart.
const std::array<WindowTools::ArrowKey, 6>& WindowTools::arrowKeyTable() {
    static const std::array<ArrowKey, 6> table{{
        {21, 123, mirat::WindowZone::leftHalf},
        {22, 124, mirat::WindowZone::rightHalf},
        {23, 126, mirat::WindowZone::topHalf},
        {24, 125, mirat::WindowZone::bottomHalf},
        {25, 36, mirat::WindowZone::maximize},
        {26, 8, mirat::WindowZone::center},
    }};
    return table;
}

double WindowTools::sanitizedPreviewDelay(double seconds) {
    // The delay is waited in whole nanoseconds; a value that cannot be counted that way is not a delay.
    constexpr double longest = 9.2e9;  // below 2^63 nanoseconds
    // isfinite is needed because NaN fails both comparisons and would slip through. The limit is
    // 9.2e9 s × 1e9 = 9.2e18 ns, just under 2^63 (about 9.22e18). So 0 stays 0, while -1 or
    // infinity becomes 0.35.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= longest) return defaultPreviewDelay;
    return seconds;
}

// Fills the fields directly instead of through the setters, so loading writes nothing back, emits
// no signal and registers no hot key.
WindowTools::WindowTools(ToolServices& services, QObject* parent) : QObject(parent), services_(services) {
    platform::PreferenceDomain& defaults = services_.desktop.preferences.standard();
    previews_ = defaults.boolForKey(previewsKey);
    // A stored number (a Boolean counts as 0 or 1, as the defaults give it); anything else is the default.
    if (auto value = defaults.value(previewDelayKey)) {
        if (auto number = value->numberValue())
            previewDelay_ = sanitizedPreviewDelay(*number);
        else if (auto flag = value->boolValue())
            previewDelay_ = *flag ? 1 : 0;
    }
    switcher_ = defaults.boolForKey(switcherKey);
    // An unknown style name becomes grid; a missing one leaves the field's initial value, which is
    // grid too.
    if (auto text = defaults.stringForKey(switcherStyleKey))
        switcherStyle_ = WindowSwitcher::styleFromRawValue(*text).value_or(WindowSwitcher::Style::grid);
    placementPanel_ = defaults.boolForKey(placementPanelKey);
    arrowKeys_ = defaults.boolForKey(arrowKeysKey);
    snapping_ = defaults.boolForKey(snappingKey);
    yellowButton_ = defaults.boolForKey(yellowButtonKey);
    dockNumbers_ = defaults.boolForKey(dockNumbersKey);
    trusted_ = services_.desktop.accessibility.isProcessTrusted();
    screenAllowed_ = services_.desktop.screenCapture.preflightAccess();
    activation_ = services_.desktop.workspace.observeOwnActivation([weak = std::weak_ptr<int>(alive_), this] {
        if (weak.lock()) refreshPermissions();
    });
}

// A poll whose wait is cancelled here ends without calling its `done`.
WindowTools::~WindowTools() {
    services_.desktop.workspace.removeObserver(activation_);
    for (std::uint64_t poll : polls_) services_.mainQueue.cancel(support::TaskId{poll});
    for (const auto& [id, ref] : refs_) services_.desktop.hotKeys.unregisterHotKey(ref);
}

// --- Settings ---

void WindowTools::setPreviews(bool on) {
    previews_ = on;
    // Emitted before the defaults are written and the tool is started: a directly connected slot
    // sees the new field, but still the old stored value.
    emit changed();
    services_.desktop.preferences.standard().setBool(previewsKey, on);
    startIfAny<DockPreviews>();
}

void WindowTools::setPreviewDelay(double seconds) {
    // The checked value is both kept and written, so NaN passed in reaches the defaults as 0.35.
    previewDelay_ = sanitizedPreviewDelay(seconds);
    emit changed();
    services_.desktop.preferences.standard().setDouble(previewDelayKey, previewDelay_);
}

void WindowTools::setSwitcher(bool on) {
    switcher_ = on;
    emit changed();
    services_.desktop.preferences.standard().setBool(switcherKey, on);
    // Goes over the keys of all tools: those already as wanted are left alone, and one that was
    // refused earlier gets another try.
    registerHotKeys();
}

void WindowTools::setSwitcherStyle(WindowSwitcher::Style style) {
    switcherStyle_ = style;
    emit changed();
    services_.desktop.preferences.standard().setString(switcherStyleKey,
                                                        std::string(WindowSwitcher::rawValue(style)));
}

void WindowTools::setPlacementPanel(bool on) {
    placementPanel_ = on;
    emit changed();
    services_.desktop.preferences.standard().setBool(placementPanelKey, on);
    registerHotKeys();
}

void WindowTools::setArrowKeys(bool on) {
    arrowKeys_ = on;
    emit changed();
    services_.desktop.preferences.standard().setBool(arrowKeysKey, on);
    registerHotKeys();
}

void WindowTools::setSnapping(bool on) {
    snapping_ = on;
    emit changed();
    services_.desktop.preferences.standard().setBool(snappingKey, on);
    startIfAny<WindowSnapping>();
}

void WindowTools::setYellowButton(bool on) {
    yellowButton_ = on;
    emit changed();
    services_.desktop.preferences.standard().setBool(yellowButtonKey, on);
    startIfAny<YellowButtonWatch>();
}

void WindowTools::setDockNumbers(bool on) {
    dockNumbers_ = on;
    emit changed();
    services_.desktop.preferences.standard().setBool(dockNumbersKey, on);
    registerHotKeys();
    startIfAny<DockNumbers>();
}

// --- Permissions ---

void WindowTools::refreshPermissions() {
    trusted_ = services_.desktop.accessibility.isProcessTrusted();
    screenAllowed_ = services_.desktop.screenCapture.preflightAccess();
    emit changed();
}

void WindowTools::requestAccessibility() {
    // This is the state as the call returns; a grant the user gives later is picked up by the
    // poll.
    trusted_ = services_.desktop.accessibility.requestTrust();
    emit changed();
    services_.mainQueue.post([weak = std::weak_ptr<int>(alive_), this] {
        if (weak.lock()) pollPermissions();
    });
}

void WindowTools::pollPermissions(std::function<void()> done) {
    // The function sits behind a shared pointer so that each pass hands on the same one without
    // copying it. Polls may overlap: each has its own pass count, and polls_ holds the waits of
    // them all.
    pollPass(0, std::make_shared<std::function<void()>>(std::move(done)));
}

void WindowTools::pollPass(int pass, std::shared_ptr<std::function<void()>> done) {
    // A pass with both permissions granted waits for nothing; the next one follows at once.
    while (pass < pollPasses && trusted_ && screenAllowed_) ++pass;
    // With both flags set at pass 0 the loop above runs straight to 60, so `done` is called before
    // pollPermissions returns. With a flag still off, passes 0 to 59 each wait once and `done`
    // follows the sixtieth wait.
    if (pass >= pollPasses) {
        if (*done) (*done)();
        return;
    }
    // The callback must take its own id out of polls_, but the id is known only after runAfter has
    // returned. The shared cell is captured empty and filled afterwards.
    auto id = std::make_shared<std::uint64_t>(0);
    const support::TaskId task =
        services_.mainQueue.runAfter(pollInterval, [weak = std::weak_ptr<int>(alive_), this, pass, done, id] {
            if (!weak.lock()) return;
            polls_.erase(*id);
            // Has to come before the next pass, whose loop decides by the flags read here.
            refreshPermissions();
            pollPass(pass + 1, done);
        });
    *id = task.value;
    polls_.insert(task.value);
}

// --- Hot keys ---

void WindowTools::registerHotKey(std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) {
    if (refs_.count(id)) return;
    // Installed before the key is grabbed, so that a press finds a handler from the start.
    services_.hotKeyHandler.installHotKeyHandler([weak = std::weak_ptr<int>(alive_), this](std::uint32_t pressed) {
        if (weak.lock()) hotKeyPressed(pressed);
    });
    auto ref = services_.desktop.hotKeys.registerHotKey(keyCode, modifiers, {hotKeySignature, id});
    // A refused key leaves no entry: isHotKeyRegistered then says false, and the next
    // registerHotKeys tries it again.
    if (ref)
        refs_[id] = *ref;
    else
        refs_.erase(id);
}

void WindowTools::unregisterHotKey(std::uint32_t id) {
    auto it = refs_.find(id);
    if (it == refs_.end()) return;
    // Copied first, because erasing the entry invalidates the iterator.
    const platform::HotKeyRef ref = it->second;
    refs_.erase(it);
    services_.desktop.hotKeys.unregisterHotKey(ref);
}

void WindowTools::setHotKey(bool on, std::uint32_t id, std::uint32_t keyCode, std::uint32_t modifiers) {
    if (on)
        registerHotKey(id, keyCode, modifiers);
    else
        unregisterHotKey(id);
}

void WindowTools::registerHotKeys() {
    registerSwitcherKeys(switcher_);
    setHotKey(placementPanel_, placementPanelHotKey.id, placementPanelHotKey.keyCode, placementPanelHotKey.modifiers);
    for (const ArrowKey& key : arrowKeyTable()) setHotKey(arrowKeys_, key.id, key.keyCode, controlOption);
    // Digit n gets id 30 + n, and hotKeyPressed subtracts the 30 again: digit 5 has id 35 and key
    // code 23, the entry at index 4.
    for (std::uint32_t digit = 1; digit <= 9; ++digit)
        setHotKey(dockNumbers_ && dockNumbersAvailable(), 30 + digit, digitKeyCodes[digit - 1], controlOption);
}

void WindowTools::registerSwitcherKeys(bool on) {
    // The switcher's combinations go as one: where another program (the window manager) holds one of
    // them, ⌥⇧Tab alone would open the switcher while that program's ⌥Tab cycles underneath.
    bool all = true;
    for (const HotKey& key : switcherKeys) all = all && refs_.count(key.id);
    if (on && all) return;
    // Some of the three may be held alone, since registerHotKey is public and takes any id. They
    // are released first so that the group does not collide with this object's own keys. When
    // turning off, this loop is the whole job.
    for (const HotKey& key : switcherKeys) unregisterHotKey(key.id);
    if (!on) return;
    services_.hotKeyHandler.installHotKeyHandler([weak = std::weak_ptr<int>(alive_), this](std::uint32_t pressed) {
        if (weak.lock()) hotKeyPressed(pressed);
    });
    std::vector<platform::HotKeySpec> specs;
    for (const HotKey& key : switcherKeys) specs.push_back({key.keyCode, key.modifiers, {hotKeySignature, key.id}});
    const auto refs = services_.desktop.hotKeys.registerHotKeyGroup(specs);
    // A refused group records nothing, so the next registerHotKeys finds the set incomplete and
    // asks for it again.
    if (!refs) return;
    // Refs and specs are matched by position.
    for (std::size_t i = 0; i < specs.size(); ++i) refs_[specs[i].id.id] = (*refs)[i];
}

std::set<std::uint32_t> WindowTools::registeredHotKeys() const {
    std::set<std::uint32_t> ids;
    for (const auto& [id, ref] : refs_) ids.insert(id);
    return ids;
}

// --- Dispatch ---

void WindowTools::hotKeyPressed(std::uint32_t id) {
    if (id >= 10 && id <= 12) {
        WindowSwitcher* switcher = WindowSwitcher::sharedIfAny();
        if (!switcher) return;
        const std::int64_t sign = id == 11 ? -1 : 1;
        // An open panel moves its selection, a list still loading collects the steps, and
        // otherwise the switcher opens. Two presses of ⌥Tab and one of ⌥⇧Tab during loading raise
        // `steps` by 1 + 1 - 1 = 1.
        if (switcher->panel) {
            switcher->step(sign);
        } else if (switcher->loading) {
            // Counted now, applied once the list has arrived: quick presses are never lost.
            switcher->steps += sign;
        } else {
            // Id 12 differs from 10 only here; with the panel up or loading, both step forward.
            switcher->open(id == 11, id == 12);
        }
        return;
    }
    // registerHotKeys does not grab these ids; they arrive only if something else registers them
    // through registerHotKey. In the switch, `default` can only be 17.
    if (id >= 13 && id <= 17) {
        WindowSwitcher* switcher = WindowSwitcher::sharedIfAny();
        if (!switcher) return;
        switch (id) {
            case 13: switcher->close(); break;
            case 14: switcher->step(-1); break;
            case 15: switcher->step(1); break;
            case 16: switcher->stepRow(-1); break;
            default: switcher->stepRow(1); break;
        }
        return;
    }
    if (id == 20) {
        PlacementPanel* placement = PlacementPanel::sharedIfAny();
        if (!placement) return;
        if (placement->panel)
            placement->close();
        else
            placement->openForFocusedWindow();
        return;
    }
    if (id >= 31 && id <= 39) {
        DockItems::pressNumbered(services_, static_cast<int>(id) - 30);
        return;
    }
    for (const ArrowKey& key : arrowKeyTable()) {
        if (key.id != id) continue;
        // The callbacks below capture the services and not `this`, so a placement under way can
        // finish after this object is gone. The services must outlive that work.
        ToolServices& services = services_;
        const mirat::WindowZone zone = key.zone;
        focusedWindow(services, [&services, zone](platform::AXElementRef window) {
            if (!window) return;
            // Placing reads and writes the window through Accessibility: off the main thread.
            services.background.run([&services, window, zone] {
                placeWindow(window, zone, services.desktop.screens);
            });
        });
        return;
    }
}

}  // namespace velko
