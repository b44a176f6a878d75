#pragma once
// The simulator tests' world: a temporary home and store, xcrun and ps pointed at fakes that read their
// behaviour from files in that home, and process start times from a simulated process table.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "sim/ProcessInfoSim.hpp"

namespace simfakes {

class SimWorld : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        support::tools::setPath("xcrun", testsupport::testBinDir() + "/simulators/xcrun");
        support::tools::setPath("ps", testsupport::testBinDir() + "/simulators/ps");
        std::filesystem::create_directories(xcrunDir());
        std::filesystem::create_directories(home + "/fake-ps");
        mirat::ReadingSources::setProcessInfo(processes);
    }
    void TearDown() override {
        support::tools::resetPaths();
        mirat::ReadingSources::setProcessInfo(nullptr);
        TempHome::TearDown();
    }

    std::string xcrunDir() const { return home + "/fake-xcrun"; }
    // What "simctl <verb>" does: "json" (prints `out`), "fail", "silent", "hang", "holder".
    void simctl(const std::string& verb, const std::string& mode, const std::string& out = "") {
        testsupport::writeText(xcrunDir() + "/" + verb + ".mode", mode);
        testsupport::writeText(xcrunDir() + "/" + verb + ".out", out);
    }
    std::vector<std::string> calls() const {
        std::ifstream in(xcrunDir() + "/calls");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void psPrints(const std::string& text) { testsupport::writeText(home + "/fake-ps/out", text); }
    std::string psArguments() const { return testsupport::readText(home + "/fake-ps/args"); }
    // A process the simulated table knows, started at `startMicros`.
    void process(std::int32_t pid, std::uint64_t startMicros) {
        platform::SimProcess p;
        p.basics = platform::ProcessBasics{pid, 1, 0, "p", startMicros / 1000000, startMicros, ""};
        processes->put(p);
    }

    std::shared_ptr<platform::SimProcessInfo> processes = std::make_shared<platform::SimProcessInfo>();
};

inline std::string bootedListing(const std::vector<std::string>& udids) {
    std::ostringstream out;
    out << R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-17-0":[)";
    for (std::size_t i = 0; i < udids.size(); ++i)
        out << (i ? "," : "") << R"({"udid":")" << udids[i] << R"(","state":"Booted","name":"d"})";
    out << "]}}";
    return out.str();
}

}  // namespace simfakes
