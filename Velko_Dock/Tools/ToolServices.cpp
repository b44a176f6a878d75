#include "Velko_Dock/Tools/ToolServices.hpp"

#include <thread>

namespace velko {

void ThreadBackground::run(Work work) {
    if (!work) return;
    std::thread(std::move(work)).detach();
}

}  // namespace velko
