/*
 * Plays a Trash from two tables set beforehand, one of refusals and one of resulting paths, and
 * logs what it is asked to do. One mutex guards the tables and the logs, and the logs are returned
 * as copies.
 */
#include "sim/TrashSim.hpp"

namespace platform {

void SimTrash::refuse(const std::string& path, int errnoValue) {
    std::lock_guard lock(mutex_);
    refused_[path] = errnoValue;
}

void SimTrash::setResultingPath(const std::string& path, const std::string& resulting) {
    std::lock_guard lock(mutex_);
    resulting_[path] = resulting;
}

std::vector<std::string> SimTrash::trashed() const {
    std::lock_guard lock(mutex_);
    return trashed_;
}

std::string SimTrash::trash(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Comes before the recording, so a refused path never shows up in trashed(). The entry stays,
    // so a repeated attempt throws again.
    if (auto it = refused_.find(path); it != refused_.end()) throw FileError::fromErrno(it->second);
    trashed_.push_back(path);
    auto it = resulting_.find(path);
    return it == resulting_.end() ? std::string() : it->second;
}

bool SimTrash::erase(const std::string& trashedPath) {
    std::lock_guard lock(mutex_);
    erased_.push_back(trashedPath);
    return true;
}

std::vector<std::string> SimTrash::erased() const {
    std::lock_guard lock(mutex_);
    return erased_;
}

}  // namespace platform
