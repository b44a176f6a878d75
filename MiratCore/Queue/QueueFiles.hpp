#pragma once
// The queue's files as the cycle and the views of JobQueue read and write them: queue.json, whose
// elements that do not decode go back verbatim in their place, and the two history files, the week's
// and the day's, whose stored records are written back byte for byte. A file that cannot be read as a
// whole is set aside before it would be overwritten. Nothing here locks: the cycle and recordings call
// these under the queue lock, and the views read without it, relying on the atomic replacement.
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Simulators/QueueRecords.hpp"

namespace mirat::JobQueue {

// queue.json as read: the tickets that decode, and each element that does not, with the ids of the
// tickets before it (nearest first) so it can go back to its place.
struct QueueFile {
    struct Kept {
        std::vector<std::string> anchors;
        nlohmann::json element;
    };
    std::vector<QueueTicket> tickets;
    std::vector<Kept> kept;
    bool unreadable = false;  // exists, but is not JSON or not an array
};

QueueFile readQueueFile();
// Writes the tickets back, each kept element in its place; a file that could not be read is set aside
// first. Nothing when the list cannot be encoded.
void writeQueueFile(const QueueFile& file);

// Adds the records to both history files at once: each file is read once and written once. `now`
// decides which records are still within the week and the day.
void writeRecords(std::vector<QueueRecord> records, Date now);

// Both history files, within the week before `now`, newest first.
std::vector<QueueRecord> readHistory(Date now);

}  // namespace mirat::JobQueue
