#pragma once
// Preference domains in memory. Each domain has what is "stored" (what any program would read) and
// what this process has read of it; values another program writes reach this process only when it
// synchronizes, as with real preference files.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/Preferences.hpp"

namespace platform {

class SimPreferences : public Preferences {
public:
    explicit SimPreferences(std::string standardDomain = "com.ombel.VelkoDock");
    ~SimPreferences() override;

    PreferenceDomain& standard() override;
    PreferenceDomain* domain(const std::string& name) override;

    // --- Driving ---
    // The domain cannot be opened (domain() gives null).
    void setUnopenable(const std::string& domain, bool unopenable);
    // Its keys cannot be listed.
    void setKeysUnreadable(const std::string& domain, bool unreadable);
    // Another program writes or removes a value: stored, but not seen here before a synchronize.
    void writeFromOtherProgram(const std::string& domain, const std::string& key, const PlistValue& value);
    void removeFromOtherProgram(const std::string& domain, const std::string& key);
    // What is stored now.
    std::optional<PlistValue> stored(const std::string& domain, const std::string& key) const;
    int synchronizeCount(const std::string& domain) const;

private:
    class Domain;
    Domain& domainNamed(const std::string& name);

    mutable std::mutex mutex_;
    std::string standardName_;
    std::map<std::string, std::unique_ptr<Domain>> domains_;
    std::set<std::string> unopenable_;
};

}  // namespace platform
