/*
 * Keeps references, not copies, to the services and settings, which must outlive it.
 */
#include "Velko_Dock/DockPreviews.hpp"

namespace velko {

DockPreviews::DockPreviews(ToolServices& services, WindowTools& settings) : services_(services), settings_(settings) {}

DockPreviews::~DockPreviews() = default;

void DockPreviews::start() {}

}  // namespace velko
