// What programs showed, read back from the desktop journal by the end-to-end tests: the message boxes,
// the values the controls were set to and how a program ended. A topic whose rule differs (boxes of one
// process only, the tests' own boxes left out, a log set by any property) passes a filter or a property.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "forms/journal.h"

namespace trellis::testing {

using JournalRecord = forms::journal::Record;

struct Box {
    std::string title, text;
    bool operator==(const Box&) const = default;
};
inline void PrintTo(const Box& b, std::ostream* os) { *os << "[" << b.title << "] " << b.text; }

// The boxes among the records, from record `from` on.
inline std::vector<Box> boxesOf(const std::vector<JournalRecord>& records, size_t from = 0) {
    std::vector<Box> out;
    for (size_t i = from; i < records.size(); ++i)
        if (records[i].kind() == "box") out.push_back({records[i].get("title"), records[i].get("text")});
    return out;
}
// The texts of the boxes, in order.
template <class Boxes>
std::vector<std::string> texts(const Boxes& boxes) {
    std::vector<std::string> out;
    for (const auto& b : boxes) out.push_back(b.text);
    return out;
}

// Which records count; an empty filter takes every record.
using RecordFilter = std::function<bool(const JournalRecord&)>;
inline RecordFilter fromProgram(std::string program) {
    return [program](const JournalRecord& r) { return r.get("program") == program; };
}
inline RecordFilter notFromProgram(std::string program) {
    return [program](const JournalRecord& r) { return r.get("program") != program; };
}
inline RecordFilter notTitled(std::string title) {
    return [title](const JournalRecord& r) { return r.get("title") != title; };
}

// What a run left in the journal: how the program ended and the records from the run's start on (its own
// and those of the hosts it called).
struct Shown {
    ChildResult result;
    std::vector<JournalRecord> records;

    // The records of `kind` (every kind if empty) that the filter takes.
    std::vector<JournalRecord> all(const std::string& kind, const RecordFilter& filter = {}) const {
        std::vector<JournalRecord> out;
        for (const auto& r : records)
            if (takes(r, kind, filter)) out.push_back(r);
        return out;
    }
    const JournalRecord* first(const std::string& kind, const RecordFilter& filter = {}) const {
        for (const auto& r : records)
            if (takes(r, kind, filter)) return &r;
        return nullptr;
    }
    std::vector<Box> boxes(const RecordFilter& filter = {}) const { return boxesOf(all("box", filter)); }
    std::vector<std::string> boxTexts(const RecordFilter& filter = {}) const { return texts(boxes(filter)); }

    // Each value the control's property took, in order.
    std::vector<std::string> changes(const std::string& control, const std::string& property) const {
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.kind() == "control-set" && r.get("control") == control && r.get("property") == property)
                out.push_back(r.get("value"));
        return out;
    }
    // The value the control was last set to, by `property` only or, if it is empty, by any.
    std::string lastSet(const std::string& control, const std::string& property = {}) const {
        std::string value;
        for (const auto& r : records)
            if (r.kind() == "control-set" && r.get("control") == control &&
                (property.empty() || r.get("property") == property))
                value = r.get("value");
        return value;
    }
    // A dialog's log box (Text1) as it stood at the end of the run.
    std::string log() const { return lastSet("Text1", "Text"); }
    // How the first program that the filter takes ended ("closed", "End", "error"); empty if none did.
    std::string endReason(const RecordFilter& filter = {}) const {
        const JournalRecord* end = first("end", filter);
        return end ? end->get("reason") : std::string();
    }

private:
    static bool takes(const JournalRecord& r, const std::string& kind, const RecordFilter& filter) {
        return (kind.empty() || r.kind() == kind) && (!filter || filter(r));
    }
};

}  // namespace trellis::testing
