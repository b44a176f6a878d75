/*
 * Keeps references to the services and settings it is given, and owns neither.
 */
#include "Velko_Dock/YellowButtonWatch.hpp"

namespace velko {

YellowButtonWatch::YellowButtonWatch(ToolServices& services, WindowTools& settings) : services_(services), settings_(settings) {}

YellowButtonWatch::~YellowButtonWatch() = default;

void YellowButtonWatch::start() {}

}  // namespace velko
