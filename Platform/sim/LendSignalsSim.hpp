/*
 * Keeps all lend signals in one struct behind a mutex, so that a test can change several together
 * while other threads read. Each getter locks separately, so two calls in a row may see different
 * states.
 */
#pragma once
// Lend signals that tests set directly; every reading starts absent.
#include <mutex>

#include "platform/LendSignals.hpp"

namespace platform {

class SimLendSignals : public LendSignals {
public:
    struct State {
        std::optional<double> idleSeconds;
        std::optional<bool> screenLocked;
        std::optional<bool> lidClosed;
        std::optional<std::map<std::string, std::int64_t>> assertionStatus;
        std::optional<std::map<std::int32_t, std::vector<PowerAssertion>>> assertionsByProcess;
        std::optional<std::uint64_t> thermalPressureLevel;
    };

    // Replaces everything: passing a State with just lidClosed filled in makes the other readings
    // absent again.
    void set(State state);
    // Changes the state in place under the lock.
    template <class F>
    void update(F&& change) {
        // The lock is held while `change` runs, so calling a getter, set() or update() from inside
        // it would deadlock.
        std::lock_guard<std::mutex> g(lock_);
        change(state_);
    }

    std::optional<double> idleSeconds() override;
    std::optional<bool> screenLocked() override;
    std::optional<bool> lidClosed() override;
    std::optional<std::map<std::string, std::int64_t>> assertionStatus() override;
    std::optional<std::map<std::int32_t, std::vector<PowerAssertion>>> assertionsByProcess() override;
    std::optional<std::uint64_t> thermalPressureLevel() override;

private:
    std::mutex lock_;
    State state_;
};

}  // namespace platform
