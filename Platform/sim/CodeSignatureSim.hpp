#pragma once
// A code-signature checker that answers as the test set it, and remembers what it was asked.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CodeSignature.hpp"

namespace platform {

class SimCodeSignature final : public CodeSignature {
public:
    struct Query {
        std::string path;
        std::string requirement;
        std::uint32_t flags = 0;
    };

    // The answer for a path, and for every path without an answer of its own (false unless set).
    void setAnswer(const std::string& path, bool satisfied);
    void setDefaultAnswer(bool satisfied);
    std::vector<Query> queries() const;
    // The groups a bundle's signature declares (none unless set).
    void setApplicationGroups(const std::string& bundlePath, std::vector<std::string> groups);

    bool satisfies(const std::string& path, const std::string& requirement, std::uint32_t flags) const override;
    std::vector<std::string> applicationGroups(const std::string& bundlePath) const override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, bool> answers_;
    bool defaultAnswer_ = false;
    std::map<std::string, std::vector<std::string>> groups_;
    mutable std::vector<Query> queries_;
};

}  // namespace platform
