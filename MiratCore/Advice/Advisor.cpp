/*
 * Rates the load of the machine and derives from it what may be started and what could be closed.
 * Independent rules for CPU, memory, swap, heat, run queue, hung processes and startup disk each
 * add at most one reason and can only raise a shared level. Once all have run, the level is fixed
 * and caps the parallel jobs and build threads worked out from free cores and memory. Level, job
 * figures and the heavy processes found then shape the advice texts, and everything is moved into
 * one Assessment.
 */
#include "MiratCore/Advice/Advisor.hpp"

#include <algorithm>

namespace mirat {

namespace {

// Bytes in 2^30 units; the texts below label these figures GB.
constexpr double kGiB = 1073741824.0;

// Collects what the rules find. add() pushes to all four lists at once, so the same index is the
// same reason in each language; adding to one list alone would break that pairing.
struct Reasons {
    LoadLevel level = LoadLevel::ok;
    std::vector<std::string> en, ru, he, shortEn;

    void add(LoadLevel at, std::string detailed, std::string russian, std::string hebrew, std::string plain) {
        // The highest level wins whatever the order of the rules, which relies on LoadLevel being
        // declared from ok up to critical. The order of the rules decides only the order of the
        // texts.
        level = std::max(level, at);
        en.push_back(std::move(detailed));
        ru.push_back(std::move(russian));
        he.push_back(std::move(hebrew));
        shortEn.push_back(std::move(plain));
    }
};

std::string W(double x) { return std::to_string(truncatedWhole(x)); }
std::string P(double x) { return percentText(x); }
std::string F(double x) { return oneDecimalText(x); }

bool endsWith(const std::string& s, std::string_view suffix) {
    // The length test must come first: for a shorter string the unsigned subtraction would wrap
    // around.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Parts beyond the limit are dropped without any mark in the text.
std::string joined(const std::vector<std::string>& parts, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < parts.size() && i < limit; ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string appLine(const AppGroup& app) {
    return app.name + " (" + F(app.cpuPercent) + "% CPU, " + byteSizeText(app.memoryBytes) + ")";
}

// CPU percent counts 100 per core, so the divisor grows with the cores. 200 % on 8 cores gives
// 0.25, and 4 GiB of 16 GiB adds 0.25, for 0.5 in all. Missing core or memory totals are replaced
// so that nothing divides by zero.
double Advisor::share(double cpuPercent, std::uint64_t memoryBytes, const SystemMetrics& metrics) {
    const double cpuDivisor = metrics.cpu.logicalCores < 1 ? 100.0 : 100.0 * static_cast<double>(metrics.cpu.logicalCores);
    const double memoryDivisor = metrics.memory.totalBytes == 0 ? 1.0 : static_cast<double>(metrics.memory.totalBytes);
    return cpuPercent / cpuDivisor + static_cast<double>(memoryBytes) / memoryDivisor;
}

Assessment Advisor::assess(const SystemMetrics& metrics, const std::vector<AppGroup>& apps,
                           const std::vector<ProcessSample>& aiTasks, const std::vector<std::string>& hung,
                           const MiratConfig& config, std::int64_t slotCeiling, std::int64_t runningLocalJobs) {
    return assess(metrics, apps, aiTasks, hung, config.neverSuggest, slotCeiling, runningLocalJobs);
}

Assessment Advisor::assess(const SystemMetrics& metrics, const std::vector<AppGroup>& apps,
                           const std::vector<ProcessSample>& aiTasks, const std::vector<std::string>& hung,
                           const std::vector<std::string>& neverSuggest, std::int64_t slotCeiling,
                           std::int64_t runningLocalJobs) {
    const auto& cpu = metrics.cpu;
    const auto& memory = metrics.memory;
    // These short names are reused by all the rules below: u and r are fractions of 1, L is the
    // one-minute load compared with K cores, A and G are in GiB, and S is in pages per second.
    const double u = cpu.usage;
    const std::int64_t C = cpu.logicalCores;
    const double K = static_cast<double>(C);
    const double L = cpu.loadAverage1m;
    const double T = memory.totalBytes == 0 ? 1.0 : static_cast<double>(memory.totalBytes);
    const double r = static_cast<double>(memory.usedBytes) / T;
    const double A = static_cast<double>(memory.availableBytes) / kGiB;
    const double S = memory.swapOutsPerSecond;
    const auto root = metrics.rootVolume();
    const double G = root ? static_cast<double>(root->freeBytes) / kGiB : 0.0;
    const std::size_t n = hung.size();

    Reasons rs;

    // CPU
    if (u > 0.95 && L > 2 * K) {
        rs.add(LoadLevel::critical, "CPU saturated: " + P(u) + " used, load " + F(L) + " on " + W(K) + " cores",
               "процессор забит: " + P(u), "המעבד עמוס לגמרי: " + P(u), "CPU full: " + P(u));
    } else if (u > 0.6) {
        rs.add(u > 0.85 ? LoadLevel::overloaded : LoadLevel::busy, "CPU " + P(u) + " used", "процессор " + P(u),
               "מעבד " + P(u), "CPU " + P(u));
    }

    // Memory
    if (memory.pressure == "critical") {
        rs.add(LoadLevel::critical, "memory pressure critical", "критическая нехватка памяти", "מחסור קריטי בזיכרון",
               "memory very short");
    } else if (memory.pressure == "warning") {
        rs.add(LoadLevel::overloaded, "memory pressure warning", "не хватает памяти", "חסר זיכרון", "memory short");
    } else if (r > 0.85) {
        rs.add(LoadLevel::busy, "memory " + P(r) + " used, " + F(A) + " GB available", "память занята на " + P(r),
               "הזיכרון תפוס ב-" + P(r), "memory " + P(r) + " used");
    }

    // Swap
    if (S > 500) {
        rs.add(LoadLevel::overloaded, "swapping heavily (" + W(S) + " pages/s)", "активная запись в своп",
               "כתיבה רבה להחלפה", "memory written to disk a lot");
    } else if (S > 50) {
        rs.add(LoadLevel::busy, "swapping (" + W(S) + " pages/s)", "запись в своп", "כתיבה להחלפה",
               "memory written to disk");
    }

    // Thermal state
    if (metrics.thermalState == "critical") {
        rs.add(LoadLevel::critical, "thermal state critical, CPU is throttled", "перегрев, частота сильно снижена",
               "התחממות יתר, התדר הורד מאוד", "overheating, CPU slowed a lot");
    } else if (metrics.thermalState == "serious") {
        rs.add(LoadLevel::overloaded, "thermal state serious, CPU is throttled", "горячий, частота снижена",
               "חם, התדר הורד", "hot, CPU slowed");
    } else if (metrics.thermalState == "fair") {
        rs.add(LoadLevel::busy, "thermal state fair", "тёплый", "חמים", "warm");
    }

    // Run queue: above 0.95 such a queue already made the CPU rule critical.
    if (L > 4 * K && u <= 0.95) {
        rs.add(LoadLevel::busy, "load average " + W(L) + " on " + W(K) + " cores: many processes waiting (often hung I/O)",
               "очередь " + W(L) + " процессов на " + W(K) + " ядрах",
               "תור של " + W(L) + " תהליכים על " + W(K) + " ליבות", W(L) + " processes waiting for " + W(K) + " cores");
    }

    // Processes hung in the kernel
    const bool simulatorHung = std::any_of(hung.begin(), hung.end(), [](const std::string& name) {
        return endsWith(name, "_sim") || name == "simdiskimaged";
    });
    const bool manyHung = n >= 3;
    if (manyHung) {
        const std::string count = std::to_string(n);
        const std::string suffix = simulatorHung ? " (iOS Simulator)" : "";
        rs.add(LoadLevel::overloaded, count + " processes hung in the kernel" + suffix,
               count + " процессов зависли" + suffix, count + " תהליכים תקועים" + suffix,
               count + " processes hung" + suffix);
    }

    // Startup volume
    if (G < 5) {
        rs.add(LoadLevel::critical, "boot disk almost full: " + F(G) + " GB free", "диск почти заполнен: " + W(G) + " ГБ",
               "הדיסק כמעט מלא: " + W(G) + " ג״ב", "disk almost full: " + W(G) + " GB");
    } else if (G < 15) {
        rs.add(LoadLevel::overloaded, "boot disk low: " + F(G) + " GB free", "мало места на диске: " + W(G) + " ГБ",
               "מעט מקום בדיסק: " + W(G) + " ג״ב", "little disk space: " + W(G) + " GB");
    } else if (G < 30) {
        rs.add(LoadLevel::busy, "boot disk " + F(G) + " GB free", "на диске " + W(G) + " ГБ",
               "בדיסק נותרו " + W(G) + " ג״ב", W(G) + " GB free on disk");
    }

    // Read after the last rule; everything below depends on the final level.
    const LoadLevel level = rs.level;

    // Parallel jobs
    const double M = static_cast<double>(memory.availableBytes) + 0.5 * static_cast<double>(memory.cachedBytes);
    const std::int64_t cpuSlots = truncatedWhole(0.5 * cpu.freeCores);
    const std::int64_t memorySlots = truncatedWhole(M / 2684354560.0);
    // Both caps are lifted to at least 1, so an unknown core count or a ceiling of 0 does not by
    // itself bring the jobs to none.
    const std::int64_t performanceCap = std::max<std::int64_t>(cpu.performanceCores, 1);
    const std::int64_t ceilingCap = std::max<std::int64_t>(slotCeiling, 1);
    // The scarcest resource decides: 12 free cores give 6 slots, memory 4, performance cores 8 and
    // the user's ceiling 3, so the result is 3.
    std::int64_t j = std::min({cpuSlots, memorySlots, performanceCap, ceilingCap});
    if (j < 0) j = 0;
    // A mean of 0.85 or more holds the result to one job; when there is no mean, the number stays
    // as it is.
    if (auto efficiencyBusy = cpu.meanOfFirst(); efficiencyBusy && *efficiencyBusy >= 0.85) j = std::min<std::int64_t>(j, 1);
    // The level has the last word. With j at 3, overloaded allows 1 and busy 3; with j at 0,
    // overloaded allows none but ok and busy still allow 1, so a Mac that is not overloaded can
    // always make progress.
    std::int64_t jobs = 0;
    if (level == LoadLevel::critical) {
        jobs = 0;
    } else if (level == LoadLevel::overloaded) {
        jobs = std::min<std::int64_t>(j, 1);
    } else {
        jobs = std::max<std::int64_t>(j, 1);
    }

    // Build threads
    std::int64_t threads = 1;
    if (level != LoadLevel::critical) {
        // The cores are split among the running jobs, then limited by what is free. With 10 cores,
        // 3 running jobs and 2 free cores, the split gives 3 and the result is 2. The outer
        // maximum keeps at least one thread even when no core is free.
        const std::int64_t perJob = C / std::max<std::int64_t>(1, runningLocalJobs);
        const std::int64_t R = roundedWhole(cpu.freeCores);
        threads = std::max<std::int64_t>(1, std::min({C, std::max<std::int64_t>(1, perJob), R}));
    }

    // Processes
    std::vector<AppGroup> quit;
    // Either threshold is enough: a quarter of one core or 1 GiB. An app without a bundle ID
    // cannot match the never-suggest list. The caller's order is kept, so the later cuts keep
    // whichever apps came first.
    for (const auto& app : apps) {
        if (app.category != ProcessCategory::userApp) continue;
        if (app.bundleID && std::find(neverSuggest.begin(), neverSuggest.end(), *app.bundleID) != neverSuggest.end())
            continue;
        if (app.cpuPercent >= 25 || app.memoryBytes >= 1073741824ull) quit.push_back(app);
    }
    std::vector<ProcessSample> heavyAI;
    // The memory bar is 512 MiB here, half of that for the owner's apps, and no category is tested
    // because the caller passes AI tasks only.
    for (const auto& task : aiTasks)
        if (task.cpuPercent >= 25 || task.memoryBytes >= 536870912ull) heavyAI.push_back(task);

    // Advice
    std::vector<std::string> advice;
    // Exactly one of these lines opens the advice. Job counts are named just for ok and busy,
    // where the number is at least 1.
    switch (level) {
        case LoadLevel::ok:
            advice.push_back("Capacity available: up to " + std::to_string(jobs) + " heavy job(s) in parallel, " +
                             std::to_string(threads) + " build thread(s).");
            break;
        case LoadLevel::busy:
            advice.push_back("Mac is busy: run at most " + std::to_string(jobs) +
                             " heavy job(s) at a time; prefer sequential builds/tests.");
            break;
        case LoadLevel::overloaded:
            advice.push_back(
                "Mac is overloaded: do not start parallel builds, simulators or sub-agents; finish or stop running "
                "work first, or call wait_for_capacity.");
            break;
        case LoadLevel::critical:
            advice.push_back(
                "Mac is critically loaded: start nothing heavy. Stop your own stale/runaway processes "
                "(kill_ai_process) and wait (wait_for_capacity).");
            break;
    }
    // At level ok no quitting is advised, though the candidates are still returned in the
    // assessment.
    if (level >= LoadLevel::busy && !quit.empty()) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < quit.size() && i < 5; ++i) lines.push_back(appLine(quit[i]));
        advice.push_back("Heavy apps of the owner (not AI): " + joined(lines, 5) +
                         ". You may propose quitting them with suggest_quit_apps; never kill them yourself.");
    }
    // The same limit as the mildest disk reason, so this advice goes with every disk reason.
    if (G < 30) {
        advice.push_back(
            "Disk is low: tell the owner; avoid large downloads/builds; call disk_usage (grew_recently: what took "
            "the space lately; advice: what can safely go) and cleanup_preview, then ask with suggest_cleanup; "
            "never delete files yourself.");
    }
    // The simulator text replaces the general one, since it already names the likely cause and the
    // remedy.
    if (simulatorHung) {
        advice.push_back(
            "The iOS Simulator looks hung (its processes are stuck in the kernel), which slows the whole Mac: do "
            "not boot simulators or run UI tests; ask the owner to quit Simulator or run `xcrun simctl shutdown "
            "all` (if that hangs too, a restart fixes it).");
    } else if (manyHung) {
        advice.push_back("Processes hung in the kernel: " + joined(hung, 6) +
                         ". Usually a stuck disk image or network volume; avoid touching it.");
    }
    if (metrics.lowPowerMode) advice.push_back("Low Power Mode is on: CPU is slower than usual.");

    Assessment a;
    a.level = level;
    a.reasons = std::move(rs.en);
    a.reasonsRu = std::move(rs.ru);
    a.reasonsHe = std::move(rs.he);
    a.reasonsEn = std::move(rs.shortEn);
    a.recommendedParallelJobs = jobs;
    a.recommendedBuildThreads = threads;
    a.advice = std::move(advice);
    // Cut only now, after the advice has taken its first five.
    if (quit.size() > 8) quit.resize(8);
    a.quitCandidates = std::move(quit);
    if (heavyAI.size() > 10) heavyAI.resize(10);
    a.heavyAITasks = std::move(heavyAI);
    a.hungProcesses = hung;
    a.freeCores = cpu.freeCores;
    // Includes the counted half of the cache, so it can be more than the available memory in the
    // reading.
    a.freeMemoryBytes = M;
    return a;
}

}  // namespace mirat
