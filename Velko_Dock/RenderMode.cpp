#include "Velko_Dock/RenderMode.hpp"

#include <cstdio>

namespace velko::RenderMode {

int run(const std::string& folder) {
    // The views are not drawn yet: say so and fail, rather than leave a folder without pictures
    // behind a success.
    std::fprintf(stderr, "Velko Dock: rendering into %s is not available in this build\n", folder.c_str());
    return 1;
}

}  // namespace velko::RenderMode
