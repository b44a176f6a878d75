/*
 * Hands out single fields of one shared state, with each read and each replacement made under the
 * same lock.
 */
#include "sim/LendSignalsSim.hpp"

namespace platform {

void SimLendSignals::set(State state) {
    std::lock_guard<std::mutex> g(lock_);
    state_ = std::move(state);
}

// Expands to a whole function body, so SIM_READ(lidClosed) locks and returns state_.lidClosed. The
// return value is copied before the guard unlocks, so a concurrent set() cannot change it halfway.
#define SIM_READ(name)                          \
    {                                           \
        std::lock_guard<std::mutex> g(lock_);   \
        return state_.name;                     \
    }

std::optional<double> SimLendSignals::idleSeconds() SIM_READ(idleSeconds)
std::optional<bool> SimLendSignals::screenLocked() SIM_READ(screenLocked)
std::optional<bool> SimLendSignals::lidClosed() SIM_READ(lidClosed)
std::optional<std::map<std::string, std::int64_t>> SimLendSignals::assertionStatus() SIM_READ(assertionStatus)
std::optional<std::map<std::int32_t, std::vector<PowerAssertion>>> SimLendSignals::assertionsByProcess()
    SIM_READ(assertionsByProcess)
std::optional<std::uint64_t> SimLendSignals::thermalPressureLevel() SIM_READ(thermalPressureLevel)

#undef SIM_READ

}  // namespace platform
