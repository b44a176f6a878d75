#pragma once
// A metadata index for tests: a table of last-used dates by path.
#include <map>
#include <mutex>

#include "platform/Metadata.hpp"

namespace platform {

class SimMetadata : public Metadata {
public:
    void setLastUsed(const std::string& path, support::Date date) {
        std::lock_guard lock(mutex_);
        lastUsed_[path] = date;
    }
    std::optional<support::Date> lastUsedDate(const std::string& path) override {
        std::lock_guard lock(mutex_);
        auto it = lastUsed_.find(path);
        if (it == lastUsed_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::map<std::string, support::Date> lastUsed_;
};

}  // namespace platform
