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
    Domain(LinuxPreferences& owner, std::string name, std::string path)
        : owner_(owner), name_(std::move(name)), path_(std::move(path)) {}

    const std::string& name() const override { return name_; }

    std::optional<PlistValue> value(const std::string& key) override {
        std::lock_guard lock(mutex_);
        load();
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

    void setValue(const std::string& key, const PlistValue& value) override { changeAndTell(key, value); }

    void removeValue(const std::string& key) override { changeAndTell(key, std::nullopt); }

    std::optional<std::string> saveFailure() override {
        std::lock_guard lock(mutex_);
        return failure_;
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
        applyUnsaved(values_);
        readable_ = r.readable;
        loaded_ = true;
    }

    // What this process changed but could not store yet: it still reads so here, and goes into the next
    // write, so a change is not lost once the file can be written again.
    void applyUnsaved(PlistValue::Dictionary& values) const {
        for (const auto& [key, value] : unsaved_) {
            if (value)
                values.insert_or_assign(key, *value);
            else
                values.erase(key);
        }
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
            if (!failure_)
                std::fprintf(stderr, "Preferences: %s %s and cannot be moved aside (%s); settings are not saved\n",
                             path_.c_str(), folder ? "is a folder" : "cannot be read", std::strerror(why));
            failed(std::string(folder ? "is a folder" : "cannot be read") + " and cannot be moved aside: " +
                       std::strerror(why),
                   false);
            return false;
        }
        std::fprintf(stderr, "Preferences: %s %s; moved it to %s and started from the defaults\n", path_.c_str(),
                     folder ? "is a folder, not a preferences file" : "cannot be read as a property list",
                     aside->c_str());
        return true;
    }

    // Whether this write was stored: the user hears once that settings are not kept, not at every change.
    void failed(const std::string& why, bool say) {
        if (!failure_ && say)
            std::fprintf(stderr,
                         "Preferences: cannot save %s (%s); changed settings last only until the program ends\n",
                         path_.c_str(), why.c_str());
        failure_ = path_ + ": " + why;
    }

    // The system's reason a write failed.
    static std::string whyNotWritten(int error) { return std::strerror(error ? error : EIO); }

    void changeAndTell(const std::string& key, const std::optional<PlistValue>& value) {
        std::optional<std::string> before, after;
        {
            std::lock_guard lock(mutex_);
            before = failure_;
            change(key, value);
            after = failure_;
        }
        // Outside the lock: the observer may read this domain.
        if (before != after) owner_.tellSaveFailure(name_, after);
    }

    void change(const std::string& key, const std::optional<PlistValue>& value) {
        unsaved_.insert_or_assign(key, value);
        Read r = readFile();
        if (!r.readable && !setAsideUnreadable()) {
            // Kept in memory for this process only, so the file stays as it was.
            applyUnsaved(values_);
            loaded_ = true;
            return;
        }
        applyUnsaved(r.values);
        values_ = r.values;
        readable_ = true;
        loaded_ = true;
        // A failed write leaves the last good file; the values live on in memory.
        if (support::files::writeAtomically(path_, encodePropertyListXml(PlistValue(std::move(r.values))))) {
            unsaved_.clear();
            failure_.reset();
        } else {
            failed(whyNotWritten(errno), true);
        }
    }

    LinuxPreferences& owner_;
    std::mutex mutex_;
    std::string name_;
    std::string path_;
    PlistValue::Dictionary values_;
    bool loaded_ = false;
    bool readable_ = true;
    std::map<std::string, std::optional<PlistValue>> unsaved_;
    std::optional<std::string> failure_;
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
    if (!slot) slot = std::make_unique<Domain>(*this, name, support::files::join(folder_, name + ".plist"));
    return *slot;
}

void LinuxPreferences::observeSaveFailures(SaveFailureObserver observer) {
    std::lock_guard lock(observerMutex_);
    observer_ = observer ? std::make_shared<const SaveFailureObserver>(std::move(observer)) : nullptr;
}

void LinuxPreferences::tellSaveFailure(const std::string& domain, const std::optional<std::string>& failure) {
    std::shared_ptr<const SaveFailureObserver> observer;
    {
        std::lock_guard lock(observerMutex_);
        observer = observer_;
    }
    if (observer) (*observer)(domain, failure);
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
