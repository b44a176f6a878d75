#pragma once
// A Trash in memory: nothing on disk moves. It records what it was asked to take, refuses the paths
// the test names with the system error number given, and hands back the resulting path the test set
// (none by default).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Trash.hpp"

namespace platform {

class SimTrash final : public Trash {
public:
    void refuse(const std::string& path, int errnoValue);
    void setResultingPath(const std::string& path, const std::string& resulting);
    std::vector<std::string> trashed() const;

    std::string trash(const std::string& path) override;
    // Forgets nothing and deletes nothing: it records the path and answers true.
    bool erase(const std::string& trashedPath) override;
    std::vector<std::string> erased() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> refused_;
    std::map<std::string, std::string> resulting_;
    std::vector<std::string> trashed_;
    std::vector<std::string> erased_;
};

}  // namespace platform
