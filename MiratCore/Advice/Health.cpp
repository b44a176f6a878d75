/*
 * Scores a sample by running independent rules in a fixed order, each adding at most one deduction
 * with its points and its reason in three languages. The points are then summed with saturation,
 * the deductions sorted by weight, and the score is what remains of 100, never below 0. Rules with
 * several thresholds test the most severe first, so only one step of each applies. The JSON
 * functions below store and restore the result without recomputing it.
 */
#include "MiratCore/Advice/Health.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "MiratCore/Advice/Assessment.hpp"

namespace mirat {

using support::json::optional;
using support::json::putOptional;
using support::json::required;

Health Health::compute(const SystemMetrics& metrics, std::int64_t hungCount, const std::optional<SensorReport>& sensors,
                       const std::optional<ZombieReport>& zombies, const std::vector<LongCPUProcess>& longCPU) {
    std::vector<Deduction> ds;
    // Takes the texts by value and moves them into the list, so each rule can build its strings in
    // place.
    auto add = [&](std::int64_t points, std::string en, std::string ru, std::string he) {
        ds.push_back({points, std::move(en), std::move(ru), std::move(he)});
    };
    const auto& cpu = metrics.cpu;
    const auto& memory = metrics.memory;

    // 1: CPU, up to 20 points at full load.
    const double u = cpu.usage;
    if (u > 0.6) {
        // Scales the part above 60% onto 20 points: a usage of 0.8 gives 0.2 / 0.4 * 20 = 10.
        const std::int64_t points = roundedWhole((u - 0.6) / 0.4 * 20);
        // Just above the threshold the points can round to 0, as 0.605 gives 0.25; such a
        // deduction would explain nothing and is left out.
        if (points > 0) add(points, "CPU " + percentText(u), "процессор " + percentText(u), "מעבד " + percentText(u));
    }

    // 2: run queue.
    const double cores = static_cast<double>(std::max<std::int64_t>(1, cpu.logicalCores));
    // Eight cores tolerate a load of 32; the core count is raised to at least 1, so a reading of
    // zero cores still leaves a usable threshold.
    if (cpu.loadAverage1m > 4 * cores) {
        const std::string load = std::to_string(truncatedWhole(cpu.loadAverage1m));
        add(10, load + " processes waiting", "очередь " + load + " процессов", "תור של " + load + " תהליכים");
    }

    // 3: memory.
    const double ratio = static_cast<double>(memory.usedBytes) / static_cast<double>(std::max<std::uint64_t>(1, memory.totalBytes));
    // The reported pressure outranks the used share, which counts only when pressure is neither
    // critical nor warning. Its divisor is at least 1, so a total of zero bytes cannot divide by
    // zero.
    if (memory.pressure == "critical") {
        add(30, "memory very short", "критическая нехватка памяти", "מחסור קריטי בזיכרון");
    } else if (memory.pressure == "warning") {
        add(15, "memory short", "не хватает памяти", "חסר זיכרון");
    } else if (ratio > 0.85) {
        add(5, "memory " + percentText(ratio) + " used", "память занята на " + percentText(ratio),
            "הזיכרון תפוס ב-" + percentText(ratio));
    }

    // 4: swap.
    if (memory.swapOutsPerSecond > 500) {
        add(10, "memory written to disk a lot", "активная запись в своп", "כתיבה רבה להחלפה");
    } else if (memory.swapOutsPerSecond > 50) {
        add(5, "memory written to disk", "запись в своп", "כתיבה להחלפה");
    }

    // 5: startup volume; no volume at all counts as full.
    const auto root = metrics.rootVolume();
    const double freeGiB = root ? static_cast<double>(root->freeBytes) / 1073741824.0 : 0.0;
    // Testing for the missing volume first makes the 30-point branch apply without relying on the
    // placeholder 0.0.
    if (!root || freeGiB < 5) {
        add(30, "disk almost full", "диск почти заполнен", "הדיסק כמעט מלא");
    } else if (freeGiB < 15) {
        add(20, "disk low", "мало места на диске", "מעט מקום בדיסק");
    } else if (freeGiB < 30) {
        // Truncation never overstates the space left: 29.9 GiB is told as 29.
        const std::string free = std::to_string(truncatedWhole(freeGiB));
        add(10, "disk " + free + " GB free", "на диске " + free + " ГБ", "בדיסק נותרו " + free + " ג״ב");
    }

    // 6: thermal state.
    if (metrics.thermalState == "critical") {
        add(25, "overheating", "перегрев", "התחממות יתר");
    } else if (metrics.thermalState == "serious") {
        add(15, "hot, throttled", "горячий, частота снижена", "חם, התדר הורד");
    } else if (metrics.thermalState == "fair") {
        // A state matching none of the three texts costs nothing.
        add(5, "warm", "тёплый", "חמים");
    }

    // 7: hung processes.
    if (hungCount > 0) {
        const std::string n = std::to_string(hungCount);
        // One hung process costs 5 points, two cost 10, and three or more stay at 15.
        add(hungCount >= 3 ? 15 : 5 * hungCount, n + " hung processes", "зависших процессов: " + n, "תהליכים תקועים: " + n);
    }

    // 8: processes busy for minutes.
    if (!longCPU.empty()) {
        const std::string n = std::to_string(longCPU.size());
        add(longCPU.size() >= 2 ? 10 : 5, "processes busy for minutes: " + n, "долго грузят процессор: " + n,
            "מעמיסים על המעבד זמן רב: " + n);
    }

    // 9: zombies.
    if (zombies && zombies->count >= 20) {
        const std::string n = std::to_string(zombies->count);
        add(5, n + " zombie processes", "процессов-зомби: " + n, "תהליכי זומבי: " + n);
    }

    // 10 and 11: battery wear and uptime.
    if (sensors) {
        // Both the battery and its health figure may be absent, and each is checked before it is
        // read; an absent figure costs nothing.
        if (sensors->battery && sensors->battery->healthPercent && *sensors->battery->healthPercent < 80) {
            const std::string p = std::to_string(*sensors->battery->healthPercent);
            add(5, "battery health " + p + "%", "батарея изношена: " + p + "%", "הסוללה שחוקה: " + p + "%");
        }
        // 1209600 seconds are 14 days. The day count is cut to whole days, so an uptime of 14.5
        // days is told as 14.
        if (sensors->uptimeSeconds > 1209600) {
            const std::string days = std::to_string(truncatedWhole(sensors->uptimeSeconds / 86400));
            add(3, "up " + days + " days, a restart helps", "без перезагрузки " + days + " дн.",
                "ללא הפעלה מחדש " + days + " ימים");
        }
    }

    // The CPU points may be huge for absurd readings: add without overflowing.
    std::int64_t sum = 0;
    for (const auto& d : ds) {
        // Every deduction has positive points, so the room left below the maximum is never
        // negative and the comparison itself cannot overflow.
        if (d.points > std::numeric_limits<std::int64_t>::max() - sum) {
            sum = std::numeric_limits<std::int64_t>::max();
            break;
        }
        sum += d.points;
    }
    // A stable sort keeps rules of equal weight in the order they ran above.
    std::stable_sort(ds.begin(), ds.end(), [](const Deduction& a, const Deduction& b) { return a.points > b.points; });

    Health h;
    // Deductions of 30, 15 and 5 leave 50; a total of 100 or more gives 0. Comparing first also
    // keeps a saturated sum out of the subtraction.
    h.score = sum < 100 ? 100 - sum : 0;
    h.deductions = std::move(ds);
    return h;
}

void to_json(nlohmann::json& j, const Health::Deduction& d) {
    j = nlohmann::json::object();
    j["points"] = d.points;
    j["reason"] = d.reason;
    j["reasonRu"] = d.reasonRu;
    putOptional(j, "reasonHe", d.reasonHe);
}

void from_json(const nlohmann::json& j, Health::Deduction& d) {
    required(j, "points", d.points);
    required(j, "reason", d.reason);
    required(j, "reasonRu", d.reasonRu);
    optional(j, "reasonHe", d.reasonHe);
}

void to_json(nlohmann::json& j, const Health& h) { j = nlohmann::json{{"score", h.score}, {"deductions", h.deductions}}; }

void from_json(const nlohmann::json& j, Health& h) {
    required(j, "score", h.score);
    required(j, "deductions", h.deductions);
}

}  // namespace mirat
