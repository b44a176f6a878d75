// A process's cgroup file: any bytes give an answer, and the answer is the path of one of its lines.
#include <cstdint>
#include <string>

#include "linux/ProcessInfoLinux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto group = platform::LinuxProcessInfo::controlGroupOf(text))
        if (group->empty() || group->front() != '/' || text.find(":" + *group) == std::string::npos) __builtin_trap();
    return 0;
}
