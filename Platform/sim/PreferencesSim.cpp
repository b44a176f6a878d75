/*
 * Imitates preferences shared between programs by keeping two copies of each domain: what is
 * stored, and what this process sees. Changes made as another program reach just the stored copy
 * and become visible at the first use or the next synchronize(). Domains are created on demand and
 * kept for the life of the object. Locks are taken in the order outer object, then domain, and a
 * domain never calls back out.
 */
#include "sim/PreferencesSim.hpp"

namespace platform {

class SimPreferences::Domain final : public PreferenceDomain {
public:
    explicit Domain(std::string name) : name_(std::move(name)) {}

    const std::string& name() const override { return name_; }

    std::optional<PlistValue> value(const std::string& key) override {
        std::lock_guard lock(mutex_);
        load();
        auto it = seen_.find(key);
        if (it == seen_.end()) return std::nullopt;
        return it->second;
    }
    void setValue(const std::string& key, const PlistValue& value) override {
        std::lock_guard lock(mutex_);
        // A write counts as first use too, so it fixes the view of all the other keys at this
        // moment.
        load();
        seen_[key] = value;
        // Written through at once, so stored() shows the value without a synchronize().
        stored_[key] = value;
    }
    void removeValue(const std::string& key) override {
        std::lock_guard lock(mutex_);
        load();
        seen_.erase(key);
        stored_.erase(key);
    }
    std::optional<std::vector<std::string>> keys() override {
        std::lock_guard lock(mutex_);
        // Returns before load(), so a failed listing does not count as first use. Reading single
        // values still works.
        if (keysUnreadable_) return std::nullopt;
        load();
        std::vector<std::string> result;
        for (const auto& [key, value] : seen_) result.push_back(key);
        return result;
    }
    bool synchronize() override {
        std::lock_guard lock(mutex_);
        // Nothing set here is lost, since setValue() has already written to stored_; for a key
        // that another program wrote later, that later value wins.
        seen_ = stored_;
        loaded_ = true;
        ++synchronizations_;
        return true;
    }

    // Leaves seen_ alone. If this process has read 1 and 2 is then written here, value() goes on
    // giving 1 until synchronize(). An absent value removes the key.
    void writeOther(const std::string& key, const std::optional<PlistValue>& value) {
        std::lock_guard lock(mutex_);
        if (value)
            stored_[key] = *value;
        else
            stored_.erase(key);
    }
    std::optional<PlistValue> stored(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = stored_.find(key);
        if (it == stored_.end()) return std::nullopt;
        return it->second;
    }
    void setKeysUnreadable(bool unreadable) {
        std::lock_guard lock(mutex_);
        keysUnreadable_ = unreadable;
    }
    int synchronizations() const {
        std::lock_guard lock(mutex_);
        return synchronizations_;
    }

private:
    // The first use by this process reads what is stored.
    void load() {
        if (loaded_) return;
        seen_ = stored_;
        loaded_ = true;
    }

    mutable std::mutex mutex_;
    std::string name_;
    PlistValue::Dictionary stored_;
    PlistValue::Dictionary seen_;
    bool loaded_ = false;
    bool keysUnreadable_ = false;
    int synchronizations_ = 0;
};

SimPreferences::SimPreferences(std::string standardDomain) : standardName_(std::move(standardDomain)) {}
// Defined here, where Domain is complete, because destroying the owned domains needs the full
// type.
SimPreferences::~SimPreferences() = default;

// The caller must hold mutex_. Each domain lives on the heap behind its own pointer, so references
// handed out stay valid as the map grows.
SimPreferences::Domain& SimPreferences::domainNamed(const std::string& name) {
    auto& slot = domains_[name];
    if (!slot) slot = std::make_unique<Domain>(name);
    return *slot;
}

PreferenceDomain& SimPreferences::standard() {
    std::lock_guard lock(mutex_);
    return domainNamed(standardName_);
}

PreferenceDomain* SimPreferences::domain(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Refuses only new requests: a pointer given out before setUnopenable() keeps working, and
    // standard() does not consult this set.
    if (name.empty() || unopenable_.count(name)) return nullptr;
    return &domainNamed(name);
}

void SimPreferences::setUnopenable(const std::string& domain, bool unopenable) {
    std::lock_guard lock(mutex_);
    if (unopenable)
        unopenable_.insert(domain);
    else
        unopenable_.erase(domain);
}

void SimPreferences::setKeysUnreadable(const std::string& domain, bool unreadable) {
    std::lock_guard lock(mutex_);
    domainNamed(domain).setKeysUnreadable(unreadable);
}

void SimPreferences::writeFromOtherProgram(const std::string& domain, const std::string& key, const PlistValue& value) {
    std::lock_guard lock(mutex_);
    domainNamed(domain).writeOther(key, value);
}

void SimPreferences::removeFromOtherProgram(const std::string& domain, const std::string& key) {
    std::lock_guard lock(mutex_);
    domainNamed(domain).writeOther(key, std::nullopt);
}

std::optional<PlistValue> SimPreferences::stored(const std::string& domain, const std::string& key) const {
    std::lock_guard lock(mutex_);
    // Uses find rather than domainNamed(), so that asking about an unknown domain does not create
    // it.
    auto it = domains_.find(domain);
    if (it == domains_.end()) return std::nullopt;
    return it->second->stored(key);
}

int SimPreferences::synchronizeCount(const std::string& domain) const {
    std::lock_guard lock(mutex_);
    auto it = domains_.find(domain);
    return it == domains_.end() ? 0 : it->second->synchronizations();
}

}  // namespace platform
