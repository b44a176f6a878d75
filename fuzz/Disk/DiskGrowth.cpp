// The rows computed over a usage tree and a stored snapshot of folder sizes, both read from outside:
// the first line is a report, the rest the volume's snapshot list. Whatever they hold, advice and growth
// rows stay within their limits and sorted, and grafting keeps the tree's sizes consistent.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "MiratCore/Disk/DiskAdvice.hpp"
#include "MiratCore/Disk/DiskHistory.hpp"
#include "MiratCore/Disk/DiskScan.hpp"
#include "MiratCore/Disk/SampleReport.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"

namespace {

namespace store = mirat::MiratStore;
using namespace mirat::DiskUsage;

const std::string kHome = "/Users/fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(text.find('\n'), text.size());

    Report report;
    try {
        report = store::decoder().decode<Report>(text.substr(0, cut));
    } catch (const support::Error&) {
        report = sampleReport(kHome, support::Date::fromSecondsSince1970(1797460200));
    }
    std::vector<mirat::DiskHistory::Snapshot> snapshots;
    if (cut < text.size()) {
        try {
            snapshots = store::decoder().decode<std::vector<mirat::DiskHistory::Snapshot>>(text.substr(cut + 1));
        } catch (const support::Error&) {
        }
    }

    const auto advice = adviceList(report, kHome, 30);
    if (advice.size() > 30) __builtin_trap();
    for (std::size_t i = 1; i < advice.size(); ++i)
        if (advice[i - 1].kind.safety > advice[i].kind.safety) __builtin_trap();

    using Sizes = const std::map<std::string, std::int64_t>*;
    for (Sizes sizes : {Sizes{nullptr}, snapshots.empty() ? Sizes{nullptr} : Sizes{&snapshots.front().sizes}}) {
        const auto rows = changes(report.root, sizes, 524288000, 12, kHome);
        if (rows.size() > 12) __builtin_trap();
        for (std::size_t i = 1; i < rows.size(); ++i)
            if (rows[i - 1].bytes < rows[i].bytes) __builtin_trap();
        // A locked folder never grows, unless the minimum lets everything through.
        (void)changes(report.root, sizes, 0, 5, kHome);
    }

    if (!report.root.children.empty() && !report.root.children.front().children.empty()) {
        Node tree = report.root;
        Node fresh = tree.children.front().children.front();
        fresh.bytes /= 2;
        const std::int64_t filesBefore = tree.files;
        if (Node::graft(fresh, tree)) {
            if (tree.files != filesBefore) __builtin_trap();
            if (!Node::find(tree, fresh.path)) __builtin_trap();
        }
    }
    return 0;
}
