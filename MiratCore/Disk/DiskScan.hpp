#pragma once
// The disk-usage scan: one folder or one volume measured within a time budget into a Report with the
// folder tree, the biggest files, advice rows, the folders left uncounted and the folders that grew.
// For the startup volume it walks the home folder and "/Applications" and adds a row for the used
// space it did not count, so the tree adds up to the volume's used space. Only a volume scan that ran
// to its end stores the day's snapshot of folder sizes, so a cut-short walk never becomes a baseline.
//
// It blocks its caller; the caller watches or cancels it through the Progress it passes in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Disk/DiskUsage.hpp"

namespace mirat::DiskUsage {

inline constexpr const char* kUncountedName = "macOS, system and not counted";
inline constexpr const char* kUncountedPath = "/System";

// What tests change of a scan; the defaults are the real system.
struct ScanSeams {
    std::function<bool(const std::string& path)> refuseOpen;  // the walk's open of this folder fails
    std::function<Date()> clock;                               // empty: the system clock
};

// Never fails. `folder` absent scans a volume; `volume` absent lets the scan choose.
Report scan(const std::optional<std::string>& folder, const std::optional<Volume>& volume, const Access& access,
            std::shared_ptr<Progress> progress, double seconds, const std::string& home, const ScanSeams& seams = {});

// The report's advice rows: the tree advice, then big files of at least 1 GiB outside advised places;
// safe first, then review, then keep, each largest first; at most `limit`.
std::vector<Advice> adviceList(const Report& report, const std::string& home, std::size_t limit);

}  // namespace mirat::DiskUsage
