// Observations counted a batch at a time, in their order, each one's memory
// asked for a few counts ahead of it. Over a large table a new source costs
// two misses to memory, one after the other (its chain head, then the
// entries on its chain), that counting one message at a time cannot hide;
// counting a batch overlaps them. A batch also takes the table's lock once
// where a message at a time takes it for each.
//
// push() keeps a copy of an observation (its zone too); flush() counts the
// batch into the table, whose lock the caller holds. The capture thread
// pushes and flushes when push() says the batch is full and whenever its
// frames pause (at the end of each batch libpcap hands over, and before a
// replay's cycle), so nothing waits long nor past a cycle that reads it.
#pragma once

#include <cstring>

#include "table/observation.h"
#include "table/table.h"

namespace qv {

class CountQueue {
public:
    static constexpr int kBatch = 64;
    static constexpr int kHeadAhead = 4;   // counts between asking for a chain head ...
    static constexpr int kEntryAhead = 2;  // ... and for the chain's first entry

    CountQueue() = default;
    CountQueue(const CountQueue&) = delete;
    CountQueue& operator=(const CountQueue&) = delete;

    // Keeps o, with its own copy of o's zone; true when the batch is full
    // (and must be flushed before the next push).
    bool push(const Observation& o) {
        Pending& p = batch_[size_++];
        p.o = o;
        if (o.zone != nullptr) {
            p.zone.len = o.zone->zone->len;
            std::memcpy(p.zone.text, o.zone->zone->text, p.zone.len);
            p.query = ZoneQuery{&p.zone, o.zone->name_hash};
            p.o.zone = &p.query;
        }
        return size_ == kBatch;
    }
    bool empty() const { return size_ == 0; }

    // Counts the batch into t, in order.
    void flush(Table& t) {
        for (int k = 0; k < size_ && k < kHeadAhead; ++k) t.prefetch(batch_[k].o.who);
        for (int k = 0; k < size_ && k < kEntryAhead; ++k) t.prefetch_entry(batch_[k].o.who);
        for (int k = 0; k < size_; ++k) {
            if (k + kHeadAhead < size_) t.prefetch(batch_[k + kHeadAhead].o.who);
            if (k + kEntryAhead < size_) t.prefetch_entry(batch_[k + kEntryAhead].o.who);
            t.add(batch_[k].o);
        }
        size_ = 0;
    }

private:
    struct Pending {
        Observation o;
        ZoneKey zone;  // o.zone points here, through query
        ZoneQuery query;
    };

    Pending batch_[kBatch];
    int size_ = 0;
};

}  // namespace qv
