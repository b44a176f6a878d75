#pragma once
// Which installed applications a check run can check, and against which source. Reads two files of
// each bundle (Info.plist and whether a store receipt exists, plus the receipt's contents for store
// applications) and asks no server.
#include <optional>
#include <vector>

#include "MiratCore/Cleanup/Uninstall.hpp"
#include "MiratCore/Updates/AppUpdateRecords.hpp"

namespace mirat::AppUpdates {

// A store receipt with a bundle identifier makes an appStore or testFlight candidate (never with a
// feed); otherwise an https SUFeedURL makes a sparkle candidate; otherwise there is none.
std::optional<Candidate> candidate(const Uninstall::App& app);

// One candidate per qualifying application, in the input order; duplicates are kept.
std::vector<Candidate> candidates(const std::vector<Uninstall::App>& apps);

}  // namespace mirat::AppUpdates
