// Any content of guest-jobs.json: readers never fail or write; a change either keeps a whole file
// aside or reads it, and what decodes encodes to a text that decodes to the same entries.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "MiratCore/Processes/GuestJobs.hpp"
#include "Support/Files.hpp"
#include "fuzz/FuzzStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string folder = fuzzing::storeFolder();
    const std::string file = folder + "/guest-jobs.json";
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    auto decoded = mirat::GuestJobs::decode(input);
    if (decoded) {
        auto again = mirat::GuestJobs::decode(mirat::GuestJobs::encode(*decoded));
        if (!again || *again != *decoded) std::abort();
    }
    (void)mirat::GuestJobs::pids();
    (void)mirat::GuestJobs::pausedPids();
    if (support::files::readFile(file) != input) std::abort();
    // Named entries only: the rest of a readable file survives.
    mirat::GuestJobs::remove(std::set<std::int32_t>{0});
    if (decoded) {
        std::size_t kept = 0;
        for (const auto& job : *decoded) kept += job.pid != 0;
        if (mirat::GuestJobs::all().size() != kept) std::abort();
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().filename() != "guest-jobs.lock") std::filesystem::remove(e.path(), ec);
    return 0;
}
