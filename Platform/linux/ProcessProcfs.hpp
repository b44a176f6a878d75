#pragma once
// Small readers of the text files under /proc and /sys, shared by the Linux backends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::procfs {

// The whole file (read with plain system calls: /proc files report no size), or nothing.
std::optional<std::string> read(const std::string& path);
// The first line without its line feed, or nothing.
std::optional<std::string> readLine(const std::string& path);

// The value of a "Key:   value unit" line (as in status or meminfo); nothing when the key is missing.
std::optional<std::uint64_t> field(std::string_view text, std::string_view key);

// Unsigned decimal at the start of the text; nothing when it does not start with a digit.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

// Splits on any run of spaces or tabs.
std::vector<std::string_view> words(std::string_view text);

// A kernel CPU list such as "0-3,8,10-11".
std::vector<int> parseCpuList(std::string_view text);

// Names of the entries of a folder (without "." and ".."); empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& path);

}  // namespace platform::procfs
