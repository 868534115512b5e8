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
        // Member by member: the caller has just written o a member at a
        // time, and a copy of the whole in wide loads would wait on those
        // stores (they cannot be forwarded into a load that spans several).
        p.o.who = o.who;
        p.o.time = o.time;
        p.o.protocol = o.protocol;
        p.o.answer = o.answer;
        p.o.truncated = o.truncated;
        p.o.rcode = o.rcode;
        p.o.qtype = o.qtype;
        p.o.size = o.size;
        p.o.zone = o.zone;
        p.o.handshake = o.handshake;
        if (o.zone != nullptr) {
            p.zone.len = o.zone->zone->len;
            std::memcpy(p.zone.text, o.zone->zone->text, p.zone.len);
            p.query = ZoneQuery{&p.zone, o.zone->name_hash};
            p.o.zone = &p.query;
        }
        return size_ == kBatch;
    }
    bool empty() const { return size_ == 0; }

    // Counts the batch into t, in order. Each source is hashed once, to its
    // chain in the set that counts it, when its chain head is asked for;
    // a zone's chain head and entry are asked for with its source's.
    void flush(Table& t) {
        const BucketSet& set = t.active();
        const ZoneSet* zones = t.active_zones();
        auto ask_head = [&](int k) {
            Pending& p = batch_[k];
            p.chain = set.chain(p.o.who);
            set.prefetch_head(p.chain);
            if (zones != nullptr && p.o.zone != nullptr) {
                p.zone_chain = zones->chain(p.zone);
                zones->prefetch_head(p.zone_chain);
            }
        };
        auto ask_entries = [&](int k) {
            const Pending& p = batch_[k];
            set.prefetch_first(p.chain);
            if (zones != nullptr && p.o.zone != nullptr) zones->prefetch_first(p.zone_chain);
        };
        for (int k = 0; k < size_ && k < kHeadAhead; ++k) ask_head(k);
        for (int k = 0; k < size_ && k < kEntryAhead; ++k) ask_entries(k);
        for (int k = 0; k < size_; ++k) {
            if (k + kHeadAhead < size_) ask_head(k + kHeadAhead);
            if (k + kEntryAhead < size_) ask_entries(k + kEntryAhead);
            t.add_on(batch_[k].chain, batch_[k].o);
        }
        size_ = 0;
    }

private:
    struct Pending {
        Observation o;
        size_t chain;       // o.who's in the counting set, once flush() has hashed it
        size_t zone_chain;  // the same for the zone, when there is one
        ZoneKey zone;       // o.zone points here, through query
        ZoneQuery query;
    };

    Pending batch_[kBatch];
    int size_ = 0;
};

}  // namespace qv
