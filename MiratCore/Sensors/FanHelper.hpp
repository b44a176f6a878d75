#pragma once
// What the privileged fan helper and its clients agree on: the helper's names, the code requirements
// each side checks the other against, and the helper's interface. The helper process itself, its
// listener and the signature checks live outside this program.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mirat {

namespace FanHelperIDs {

inline constexpr std::string_view machService = "com.ombel.VelkoMirat.FanHelper";
inline constexpr std::string_view plistName = "com.ombel.VelkoMirat.FanHelper.plist";
// The developer team of the certificate that signs the suite and its helper (a build setting).
inline constexpr std::string_view teamID = VELKO_TEAM_ID;

// The monitor application, as the helper requires its clients to be signed.
const std::string& clientRequirement();
// The helper, as its clients require it to be signed.
const std::string& helperRequirement();

}  // namespace FanHelperIDs

// The helper's interface. Each reply arrives through the callback passed last; `heartbeat` has none.
class FanHelperProtocol {
public:
    virtual ~FanHelperProtocol() = default;

    // statusWithReply:
    virtual void statusWithReply(std::function<void(std::string status)> reply) = 0;
    // setFan:mode:rpm:reply:
    virtual void setFan(std::int64_t fan, std::string mode, double rpm,
                        std::function<void(bool success, std::string message)> reply) = 0;
    // resetAllWithReply:
    virtual void resetAllWithReply(std::function<void(bool success)> reply) = 0;
    // heartbeat
    virtual void heartbeat() = 0;
    // setMemoryLimit:megabytes:reply:
    virtual void setMemoryLimit(std::int32_t pid, std::int64_t megabytes,
                                std::function<void(bool success, std::string message)> reply) = 0;
};

}  // namespace mirat
