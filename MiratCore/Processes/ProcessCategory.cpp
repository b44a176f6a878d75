/*
 * Converts categories to their stored text and back through the header's single table, so both
 * directions agree.
 */
#include "MiratCore/Processes/ProcessCategory.hpp"

namespace mirat {

std::string_view rawValue(ProcessCategory category) { return support::json::enumName(category); }

std::optional<ProcessCategory> processCategory(std::string_view raw) {
    return support::json::enumFromName<ProcessCategory>(raw);
}

}  // namespace mirat
