#pragma once
// Preference domains as property-list files, <domain>.plist in the suite's preferences folder
// ($XDG_CONFIG_HOME/VelkoMirat), in the format the system's own preferences are kept in. Files are read as XML or binary and written as XML, each write
// replacing the file atomically. A domain reads its file on first use and again on synchronize; a
// write first takes in what is on disk, so that keys other programs wrote meanwhile are kept.
// A missing or unreadable file reads as an empty domain. A write that cannot be stored (a read-only or
// full file system, a file where the folder should be) leaves the last good file as it was; the value
// stays in memory for this process and goes into its next write, one line on standard error names the
// file and the system's reason (once, until a write is stored again) and the observer of save failures
// hears it. Before the first write over a file that exists but cannot be read (or
// a folder in its place), that file is renamed to "<domain>.plist.damaged-<seconds since 1970>" (with
// "-1", "-2"… after it when an earlier copy has that name) and one line on standard error says so; when
// it cannot be renamed, nothing is written.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Preferences.hpp"

namespace platform {

class LinuxPreferences : public Preferences {
public:
    // folder: where the files are; empty means the suite's preferences folder (Support/Paths), into
    // which the suite's files an older build left or wrote again at the former place are then taken.
    explicit LinuxPreferences(std::string applicationDomain, std::string folder = {});
    ~LinuxPreferences() override;

    PreferenceDomain& standard() override;
    // Null for a name that cannot be a file name of its own (empty, ".", "..", with "/" or a control
    // character, or overly long).
    PreferenceDomain* domain(const std::string& name) override;
    void observeSaveFailures(SaveFailureObserver observer) override;

    const std::string& folder() const { return folder_; }
    static bool isValidDomainName(const std::string& name);

private:
    class Domain;
    Domain& open(const std::string& name);
    void tellSaveFailure(const std::string& domain, const std::optional<std::string>& failure);

    std::mutex mutex_;
    std::mutex observerMutex_;
    std::shared_ptr<const SaveFailureObserver> observer_;
    std::string applicationDomain_;
    std::string folder_;
    std::map<std::string, std::unique_ptr<Domain>> domains_;
};

}  // namespace platform
