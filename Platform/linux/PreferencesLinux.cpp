#include "linux/PreferencesLinux.hpp"

#include "Support/Files.hpp"
#include "Support/Paths.hpp"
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

    void change(const std::string& key, const std::optional<PlistValue>& value) {
        Read r = readFile();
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
};

LinuxPreferences::LinuxPreferences(std::string applicationDomain, std::string folder)
    : applicationDomain_(std::move(applicationDomain)),
      folder_(folder.empty() ? support::paths::preferencesFolder() : std::move(folder)) {}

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
