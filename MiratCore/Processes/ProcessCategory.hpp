#pragma once
// What a process is, as the classifier sees it; stored as its raw text.
#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.hpp"

namespace mirat {

enum class ProcessCategory { aiAgent, aiInfra, aiTask, userApp, system };

SUPPORT_JSON_ENUM(ProcessCategory, {ProcessCategory::aiAgent, "ai_agent"}, {ProcessCategory::aiInfra, "ai_infra"},
                  {ProcessCategory::aiTask, "ai_task"}, {ProcessCategory::userApp, "user_app"},
                  {ProcessCategory::system, "system"})

// The raw text ("ai_agent", …), and back (nothing for any other text).
std::string_view rawValue(ProcessCategory category);
std::optional<ProcessCategory> processCategory(std::string_view raw);

}  // namespace mirat
