// Observations counted a few messages late, in their order, so that the
// memory each one reads is asked for ahead of it. Over a large table a new
// source costs two misses to memory, one after the other (its chain head,
// then the entries on its chain), that a single message's own work is too
// short to hide; a few messages' work is not.
//
// Each observation queued asks for its source's chain head; once it is
// kAhead from the front, for the first entry on that chain; at the front it
// is counted. Only a thread that holds the table between messages (a
// replay, from one cycle to the next) may queue, and it must flush() before
// anything else reads the table.
#pragma once

#include <cstring>

#include "table/observation.h"
#include "table/table.h"

namespace qv {

class CountQueue {
public:
    static constexpr int kDepth = 4;  // messages between asking and counting
    static constexpr int kAhead = 2;  // when the chain's first entry is asked for

    CountQueue() = default;
    CountQueue(const CountQueue&) = delete;
    CountQueue& operator=(const CountQueue&) = delete;

    // Queues o (with its own copy of o's zone), counting the oldest into t
    // first when kDepth are waiting.
    void add(Table& t, const Observation& o) {
        if (size_ == kDepth) count_oldest(t);
        Pending& p = at(size_++);
        p.o = o;
        if (o.zone != nullptr) {
            p.zone.len = o.zone->zone->len;
            std::memcpy(p.zone.text, o.zone->zone->text, p.zone.len);
            p.query = ZoneQuery{&p.zone, o.zone->name_hash};
            p.o.zone = &p.query;
        }
        t.prefetch(p.o.who);
        if (size_ > kAhead) t.prefetch_entry(at(size_ - 1 - kAhead).o.who);
    }
    // Counts everything queued into t.
    void flush(Table& t) {
        while (size_ > 0) count_oldest(t);
    }
    bool empty() const { return size_ == 0; }

private:
    struct Pending {
        Observation o;
        ZoneKey zone;  // o.zone points here, through query
        ZoneQuery query;
    };
    Pending& at(int k) { return ring_[(front_ + k) % kDepth]; }
    void count_oldest(Table& t) {
        t.add(ring_[front_].o);
        front_ = (front_ + 1) % kDepth;
        --size_;
    }

    Pending ring_[kDepth];
    int front_ = 0;
    int size_ = 0;
};

}  // namespace qv
