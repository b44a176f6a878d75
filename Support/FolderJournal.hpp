#pragma once
// What the end of a folder move needs to go on after a kill, saved before the switch and appended to
// as it goes: which folder is the original and which the copy, the manifest of what was copied, the
// phase, and each step of a carry as it is about to be made. The repair reads it back as the killed run
// left it, each step it had begun told by what is on disk now.
#include <optional>
#include <string>
#include <vector>

#include "Support/FolderPlan.hpp"

namespace support::folders {

enum class CarryPhase {
    carrying,      // the copy is in use; what changed in the original since its copy goes into it
    undoing,       // the original is in use again; what was written into the copy goes back into it
    removing,      // the original was carried whole: it is being removed, and nothing is carried from it
    removingCopy,  // the copy was carried back whole: it is being removed, and nothing is carried from it
};

struct CarryState {
    Identity original, copy;
    Manifest manifest;
    CarryPhase phase = CarryPhase::carrying;
    std::vector<std::string> removed = {};  // entries the carry removed from its target, in order
};
bool saveCarryState(const std::string& path, const CarryState& state);
// Nothing when it is missing or damaged. Steps written while a file was being put in place are read as
// the carry left them.
std::optional<CarryState> loadCarryState(const std::string& path);
// The saved state when it is the one of `original` and `copy` as they stand now (in either order), its
// manifest as the killed carry left it.
std::optional<CarryState> carryStateOf(const std::string& path, const std::string& original, const std::string& copy);

// The steps of one carry, appended to its saved state and flushed as they are made.
class CarryLog {
public:
    CarryLog() = default;  // writes nothing
    // `reversed`: the carry goes from the copy back into the original.
    explicit CarryLog(std::string path, bool reversed = false) : path_(std::move(path)), reversed_(reversed) {}
    bool phase(CarryPhase phase);
    // Manifest entries as the carry sees them (from its source's side).
    void entry(const std::string& rel, const Copied& copied);
    // `what` is about to be removed from the target: to be put again, or (`gone`) as the source no longer
    // has it.
    void removing(const std::string& rel, const Stamp& what, bool gone);
    // A file made under `temporary` from the source's `source` is about to take the name `rel` in the
    // carry's target, replacing `replaced` there.
    void putting(const std::string& rel, const std::string& temporary, const Stamp& source,
                 const std::optional<Stamp>& replaced);
    bool active() const { return !path_.empty(); }

private:
    void append(const std::string& line);
    std::string path_;
    bool reversed_ = false;
};

}  // namespace support::folders
