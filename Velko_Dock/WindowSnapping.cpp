/*
 * Holds the services and settings by reference, so both must outlive the object.
 */
#include "Velko_Dock/WindowSnapping.hpp"

namespace velko {

WindowSnapping::WindowSnapping(ToolServices& services, WindowTools& settings) : services_(services), settings_(settings) {}

WindowSnapping::~WindowSnapping() = default;

void WindowSnapping::start() {}

}  // namespace velko
