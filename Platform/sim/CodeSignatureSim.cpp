/*
 * Looks its answers up in maps that a test fills beforehand, and logs the signature questions in
 * the order they came, all under one mutex. Paths are plain map keys, so a query must spell a path
 * exactly as the setter did.
 */
#include "sim/CodeSignatureSim.hpp"

namespace platform {

void SimCodeSignature::setAnswer(const std::string& path, bool satisfied) {
    std::lock_guard lock(mutex_);
    answers_[path] = satisfied;
}

void SimCodeSignature::setDefaultAnswer(bool satisfied) {
    std::lock_guard lock(mutex_);
    defaultAnswer_ = satisfied;
}

std::vector<SimCodeSignature::Query> SimCodeSignature::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

bool SimCodeSignature::satisfies(const std::string& path, const std::string& requirement, std::uint32_t flags) const {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so a question about an unknown path is recorded too. The
    // requirement and the flags are logged but do not influence the answer.
    queries_.push_back({path, requirement, flags});
    auto it = answers_.find(path);
    return it != answers_.end() ? it->second : defaultAnswer_;
}

void SimCodeSignature::setApplicationGroups(const std::string& bundlePath, std::vector<std::string> groups) {
    std::lock_guard lock(mutex_);
    groups_[bundlePath] = std::move(groups);
}

std::vector<std::string> SimCodeSignature::applicationGroups(const std::string& bundlePath) const {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(bundlePath);
    return it == groups_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace platform
