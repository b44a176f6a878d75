/*
 * Supplies the number formatting, the JSON writer and the one-line summary that the other views
 * build on. One-decimal figures start as the text of formatOneDecimal, which decimalText keeps as
 * text and decimal turns back into a number. The put functions skip non-finite values, and json
 * checks the finished view once more before writing it.
 */
#include "MiratCore/Sampler/Compact.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "MiratCore/Advice/Assessment.hpp"

namespace mirat::Compact {

namespace {

// The first snprintf only measures, since "%.1f" of a very large double can run to hundreds of
// characters. The buffer has one extra byte for the terminator, which the resize cuts off again.
std::string formatOneDecimal(double value) {
    int size = std::snprintf(nullptr, 0, "%.1f", value);
    if (size <= 0) return "0";
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.1f", value);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

// Walks arrays and objects down to their leaves; only floating-point leaves can fail, so integers,
// texts and null pass.
bool allFinite(const View& view) {
    switch (view.type()) {
    case View::value_t::number_float:
        return std::isfinite(view.get<double>());
    case View::value_t::array:
    case View::value_t::object:
        for (const auto& element : view)
            if (!allFinite(element)) return false;
        return true;
    default:
        return true;
    }
}

}  // namespace

std::string decimalText(double value) {
    std::string text = formatOneDecimal(value);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    // A small negative such as -0.04 prints as "-0.0", becomes "-0" above and must not show a
    // sign.
    if (text == "-0") text = "0";
    return text;
}

// 2.96 becomes "3.0" and is held as the integer 3, while 3.14159 becomes "3.1" and is held as the
// double 3.1.
View decimal(double value) {
    if (!std::isfinite(value)) return View(value);
    std::string text = formatOneDecimal(value);
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
        std::int64_t whole = 0;
        const char* first = text.data();
        const char* last = text.data() + text.size() - 2;
        auto [end, error] = std::from_chars(first, last, whole);
        // A whole number too large for 64 bits makes from_chars report an error and falls through
        // to the double below.
        if (error == std::errc() && end == last) return View(whole);
    }
    return View(std::strtod(text.c_str(), nullptr));
}

View gb(std::int64_t bytes) { return decimal(static_cast<double>(bytes) / 1073741824.0); }
View gb(std::uint64_t bytes) { return decimal(static_cast<double>(bytes) / 1073741824.0); }
View mbPerSecond(double bytesPerSecond) { return decimal(bytesPerSecond / 1048576.0); }
// Rounds down: 1,572,864 bytes, or 1.5 MiB, gives 1.
std::int64_t megabytes(std::uint64_t bytes) { return static_cast<std::int64_t>(bytes >> 20); }

void putDecimal(View& view, const std::string& key, double value) {
    if (std::isfinite(value)) view[key] = decimal(value);
}

void putTruncated(View& view, const std::string& key, double value) {
    if (std::isfinite(value)) view[key] = truncatedWhole(value);
}

void putRounded(View& view, const std::string& key, double value) {
    if (std::isfinite(value)) view[key] = roundedWhole(value);
}

std::string dateText(support::Date date) { return date.iso8601(); }

std::string json(const View& view, bool pretty) {
    // nlohmann writes a non-finite number as null; a view must not say "nothing" where it measured garbage.
    if (!allFinite(view)) return "{}";
    try {
        // An indent of -1 writes everything on one line. The replace handler is needed because the
        // default one throws on invalid UTF-8.
        return view.dump(pretty ? 2 : -1, ' ', false, View::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

std::string summary(const MiratSnapshot& snapshot) {
    const SystemMetrics& m = snapshot.metrics;
    std::string level(rawValue(snapshot.assessment.level));
    // The cast to unsigned char matters: toupper is undefined for negative char values.
    for (char& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string text = "Mac load " + level + ":";
    if (snapshot.health) text += " Health " + std::to_string(snapshot.health->score) + "/100.";
    text += " CPU " + std::to_string(roundedWhole(m.cpu.usage * 100)) + "% ";
    // Free cores keep their zero fraction, as in "4.0 of 10", unlike the memory figures, which go
    // through decimalText.
    text += "(" + formatOneDecimal(m.cpu.freeCores) + " of " + std::to_string(m.cpu.logicalCores) + " cores free), ";
    text += "memory " + decimalText(static_cast<double>(m.memory.usedBytes) / 1073741824.0) + "/" +
            decimalText(static_cast<double>(m.memory.totalBytes) / 1073741824.0) + " GB, pressure " +
            m.memory.pressure + ", ";
    if (auto root = m.rootVolume())
        text += "disk " + decimalText(static_cast<double>(root->freeBytes) / 1073741824.0) + " GB free, ";
    text += "thermal " + m.thermalState;
    if (snapshot.sensors && snapshot.sensors->cpuCelsius)
        text += ", CPU " + std::to_string(truncatedWhole(*snapshot.sensors->cpuCelsius)) + " \u00B0C";
    text += ". Parallel heavy jobs now: " + std::to_string(snapshot.assessment.recommendedParallelJobs) + ", ";
    text += "build threads: " + std::to_string(snapshot.assessment.recommendedBuildThreads) + ".";
    return text;
}

}  // namespace mirat::Compact
