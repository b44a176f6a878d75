/*
 * Binds the services and settings by reference, so both must outlive the object, which owns its
 * panel.
 */
#include "Velko_Dock/PlacementPanel.hpp"

namespace velko {

PlacementPanel::PlacementPanel(ToolServices& services, WindowTools& settings)
    : services_(services), settings_(settings) {}

PlacementPanel::~PlacementPanel() = default;

void PlacementPanel::close() {}

void PlacementPanel::openForFocusedWindow() {}

}  // namespace velko
