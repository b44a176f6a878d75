/*
 * Keeps a sliding window of samples and running network totals. Live metrics and whole snapshots
 * are both reduced to a point and pass through the same append, which enforces time order, adds
 * the traffic since the previous point and trims the window. The totals are not reduced when old
 * points leave, so they can cover more time than the points still held.
 */
#include "MiratCore/Advice/MetricHistory.hpp"

#include "MiratCore/Advice/MiratSnapshot.hpp"

namespace mirat {

namespace js = support::json;

namespace {
constexpr double kTotalsGap = 60;  // a longer gap means the sampler was not running: no bytes are guessed

MetricHistory::Point pointFromMetrics(const SystemMetrics& metrics) {
    MetricHistory::Point p;
    p.date = metrics.timestamp;
    p.cpu = metrics.cpu.usage;
    p.cpuSystem = metrics.cpu.system;
    // A total of zero bytes is replaced by 1 to avoid dividing by zero.
    const double total = metrics.memory.totalBytes == 0 ? 1.0 : static_cast<double>(metrics.memory.totalBytes);
    p.memory = static_cast<double>(metrics.memory.usedBytes) / total;
    return p;
}
}  // namespace

void MetricHistory::append(const Point& point) {
    if (!points.empty()) {
        const Point& last = points.back();
        // A point no newer than the last is dropped whole, so dates strictly increase and no
        // interval is counted twice.
        if (!(point.date > last.date)) return;
        const double gap = point.date - last.date;
        if (gap < kTotalsGap) {
            // The new point's rate stands for the whole interval since the last one: 1000 bytes
            // per second after 10 seconds adds 10000 bytes.
            totalIn += point.netIn * gap;
            totalOut += point.netOut * gap;
        }
    }
    points.push_back(point);
    // The window is measured back from the newest point, not from a clock; a point exactly at the
    // cutoff stays.
    const support::Date cutoff = point.date - window;
    while (!points.empty() && points.front().date < cutoff) points.pop_front();
}

void MetricHistory::appendMetrics(const SystemMetrics& metrics, std::optional<double> cpuCelsius,
                                  std::optional<std::pair<double, double>> network) {
    Point p = pointFromMetrics(metrics);
    p.cpuCelsius = cpuCelsius;
    // Without a network reading the rates keep the point's defaults.
    if (network) {
        p.netIn = network->first;
        p.netOut = network->second;
    }
    append(p);
}

void MetricHistory::appendSnapshot(const MiratSnapshot& snapshot) {
    Point p = pointFromMetrics(snapshot.metrics);
    if (const auto& s = snapshot.sensors) {
        p.cpuCelsius = s->cpuCelsius;
        p.netIn = s->networkInBytesPerSec;
        p.netOut = s->networkOutBytesPerSec;
        // The sensor gives a percent, the point holds a fraction: 37 becomes 0.37.
        if (s->gpuPercent) p.gpu = static_cast<double>(*s->gpuPercent) / 100.0;
        p.diskRead = s->diskReadBytesPerSec;
        p.diskWrite = s->diskWriteBytesPerSec;
        p.watts = s->systemWatts;
    }
    append(p);
}

// Replays the points through append, so the totals follow the same order, gap and window rules as
// live sampling.
MetricHistory MetricHistory::networkTotals(const Points& points) {
    MetricHistory h;
    for (const auto& p : points) h.append(p);
    return h;
}

MetricHistory MetricHistory::networkTotals(Points&& points) {
    MetricHistory h;
    for (const auto& p : points) h.append(p);
    // Leaves the caller's container empty once its points have been replayed.
    points.clear();
    return h;
}

double MetricHistory::span() const {
    // One point spans no time, and an empty history has no ends to read.
    if (points.size() < 2) return 0;
    return points.back().date - points.front().date;
}

void to_json(nlohmann::json& j, const MetricHistory::Point& p) {
    j = nlohmann::json::object();
    j["date"] = p.date;
    j["cpu"] = p.cpu;
    j["memory"] = p.memory;
    js::putOptional(j, "cpuCelsius", p.cpuCelsius);
    j["netIn"] = p.netIn;
    j["netOut"] = p.netOut;
    js::putOptional(j, "cpuSystem", p.cpuSystem);
    js::putOptional(j, "gpu", p.gpu);
    j["diskRead"] = p.diskRead;
    j["diskWrite"] = p.diskWrite;
    js::putOptional(j, "watts", p.watts);
}

void from_json(const nlohmann::json& j, MetricHistory::Point& p) {
    // Rejects a non-object up front, before any field of the point is changed.
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "date", p.date);
    js::required(j, "cpu", p.cpu);
    js::required(j, "memory", p.memory);
    js::optional(j, "cpuCelsius", p.cpuCelsius);
    js::required(j, "netIn", p.netIn);
    js::required(j, "netOut", p.netOut);
    js::optional(j, "cpuSystem", p.cpuSystem);
    js::optional(j, "gpu", p.gpu);
    js::required(j, "diskRead", p.diskRead);
    js::required(j, "diskWrite", p.diskWrite);
    js::optional(j, "watts", p.watts);
}

}  // namespace mirat
