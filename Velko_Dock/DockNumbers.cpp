/*
 * Holds its services and settings by reference, so both must outlive the object.
 */
#include "Velko_Dock/DockNumbers.hpp"

namespace velko {

DockNumbers::DockNumbers(ToolServices& services, WindowTools& settings) : services_(services), settings_(settings) {}

DockNumbers::~DockNumbers() = default;

void DockNumbers::start() {}

}  // namespace velko
