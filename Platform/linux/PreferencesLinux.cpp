#include "linux/PreferencesLinux.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Support/Files.hpp"
#include "Support/Paths.hpp"
#include "Support/SetAside.hpp"
#include "linux/PropertyListCoding.hpp"

namespace platform {

class LinuxPreferences::Domain final : public PreferenceDomain {
public:
    Domain(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}

    const std::string& name() const override { return name_; }

    std::optional<PlistValue> value(const std::string& key) override {
        std::lock_guard lock(mutex_);
        load();
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

    void setValue(const std::string& key, const PlistValue& value) override {
        std::lock_guard lock(mutex_);
        change(key, value);
    }

    void removeValue(const std::string& key) override {
        std::lock_guard lock(mutex_);
        change(key, std::nullopt);
    }

    std::optional<std::vector<std::string>> keys() override {
        std::lock_guard lock(mutex_);
        load();
        if (!readable_) return std::nullopt;
        std::vector<std::string> result;
        for (const auto& [key, value] : values_) result.push_back(key);
        return result;
    }

    bool synchronize() override {
        std::lock_guard lock(mutex_);
        loaded_ = false;
        load();
        return readable_;
    }

private:
    struct Read {
        PlistValue::Dictionary values;
        bool readable = true;
    };

    // What the file holds now: a missing file is an empty domain; anything but a dictionary of values
    // counts as unreadable (and empty).
    Read readFile() const {
        Read r;
        if (!support::files::exists(path_)) return r;
        auto bytes = support::files::readFile(path_);
        if (!bytes) {
            r.readable = false;
            return r;
        }
        auto decoded = decodePropertyList(*bytes);
        auto dict = decoded ? decoded->get<PlistValue::Dictionary>() : nullptr;
        if (!dict) {
            r.readable = false;
            return r;
        }
        r.values = *dict;
        return r;
    }

    void load() {
        if (loaded_) return;
        Read r = readFile();
        values_ = std::move(r.values);
        readable_ = r.readable;
        loaded_ = true;
    }

    // A file that exists but does not decode (or a folder in its place) would be lost to the first
    // write: it goes aside, under a name of its own, and the user hears of it once.
    bool setAsideUnreadable() {
        std::error_code error;
        const bool folder = std::filesystem::is_directory(path_, error);
        const auto aside = support::files::setAside(
            path_, path_ + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr))));
        if (!aside) {
            const int why = errno;
            if (!reported_)
                std::fprintf(stderr, "Preferences: %s %s and cannot be moved aside (%s); settings are not saved\n",
                             path_.c_str(), folder ? "is a folder" : "cannot be read", std::strerror(why));
            reported_ = true;
            return false;
        }
        std::fprintf(stderr, "Preferences: %s %s; moved it to %s and started from the defaults\n", path_.c_str(),
                     folder ? "is a folder, not a preferences file" : "cannot be read as a property list",
                     aside->c_str());
        reported_ = true;
        return true;
    }

    void change(const std::string& key, const std::optional<PlistValue>& value) {
        Read r = readFile();
        if (!r.readable && !setAsideUnreadable()) {
            // Kept in memory for this process only, so the file stays as it was.
            if (value)
                values_.insert_or_assign(key, *value);
            else
                values_.erase(key);
            loaded_ = true;
            return;
        }
        if (value)
            r.values.insert_or_assign(key, *value);
        else
            r.values.erase(key);
        values_ = r.values;
        readable_ = true;
        loaded_ = true;
        support::files::writeAtomically(path_, encodePropertyListXml(PlistValue(std::move(r.values))));
    }

    std::mutex mutex_;
    std::string name_;
    std::string path_;
    PlistValue::Dictionary values_;
    bool loaded_ = false;
    bool readable_ = true;
    bool reported_ = false;
};

namespace {

// A domain's file an older build wrote at the former place after the move, and the new place's: an older
// build read that place as empty, so its file holds only what it changed. Every key either holds is
// kept; where both hold one, the file written later wins.
std::optional<std::string> combineDomainFiles(const std::string& earlier, const std::string& later) {
    const auto before = decodePropertyList(earlier), after = decodePropertyList(later);
    const auto* kept = before ? before->get<PlistValue::Dictionary>() : nullptr;
    const auto* changed = after ? after->get<PlistValue::Dictionary>() : nullptr;
    if (!kept || !changed) return std::nullopt;
    PlistValue::Dictionary values = *kept;
    for (const auto& [key, value] : *changed) values.insert_or_assign(key, value);
    return encodePropertyListXml(PlistValue(std::move(values)));
}

}  // namespace

LinuxPreferences::LinuxPreferences(std::string applicationDomain, std::string folder)
    : applicationDomain_(std::move(applicationDomain)),
      folder_(folder.empty() ? support::paths::preferencesFolder(combineDomainFiles) : std::move(folder)) {}

LinuxPreferences::~LinuxPreferences() = default;

bool LinuxPreferences::isValidDomainName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

LinuxPreferences::Domain& LinuxPreferences::open(const std::string& name) {
    auto& slot = domains_[name];
    if (!slot) slot = std::make_unique<Domain>(name, support::files::join(folder_, name + ".plist"));
    return *slot;
}

PreferenceDomain& LinuxPreferences::standard() {
    std::lock_guard lock(mutex_);
    // The application's own name is fixed by the application; an unusable one still gets a domain,
    // kept in a file name that cannot leave the folder.
    if (!isValidDomainName(applicationDomain_)) return open("application");
    return open(applicationDomain_);
}

PreferenceDomain* LinuxPreferences::domain(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!isValidDomainName(name)) return nullptr;
    return &open(name);
}

}  // namespace platform
