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
    queries_.push_back({path, requirement, flags});
    auto it = answers_.find(path);
    return it != answers_.end() ? it->second : defaultAnswer_;
}

}  // namespace platform
