/*
 * Tests the per-source bucket table: add_query finds a source's bucket or claims the lowest free
 * one, and with none free takes over the bucket whose last_packet, read as an unsigned 32-bit
 * stamp, is oldest, counting into that bucket and into totals kept after the buckets. Hand-written
 * edge cases pin down claims, takeovers, wrapping counters and odd addresses; a long seeded random
 * run then drives the Table and the NaiveTable model with the same steps and compares them bucket
 * by bucket. Further tests count queries and answers from Observations, check that answer counts
 * leave with their source, and check that counting through a CountQueue in batches matches
 * counting each Observation at once.
 */
#include "table/table.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "naive_table.h"
#include "table/count_queue.h"

namespace qv {
namespace {

constexpr SourceAddr kA = make_addr(10, 0, 0, 1);
constexpr SourceAddr kB = make_addr(10, 0, 0, 2);
constexpr SourceAddr kC = make_addr(10, 0, 0, 3);
constexpr SourceAddr kD = make_addr(10, 0, 0, 4);
constexpr SourceAddr kE = make_addr(192, 0, 2, 5);
constexpr SourceAddr kBroadcast = make_addr(255, 255, 255, 255);
constexpr SourceAddr kZero = make_addr(0, 0, 0, 0);
// All sixteen bytes zero, yet the edge cases expect it to stay a source apart from 0.0.0.0.
constexpr SourceAddr kZero6{};  // ::, all sixteen bytes zero

constexpr int kTcp = 6;
constexpr int kUdp = 17;

// An expected bucket: fields left out must be zero, and qstats lists every query type that may be
// non-zero.
struct Want {
    SourceAddr ip;
    uint32_t tcp = 0;
    uint32_t udp = 0;
    time_t first = 0;
    time_t last = 0;
    std::map<int, int32_t> qstats = {};  // by type code; every other count must be 0
};

// Every type code 0..255 is checked, so a count that lands in the wrong slot fails even if the
// right slot also holds it.
void expect_bucket(const Bucket& b, const Want& w) {
    EXPECT_EQ(b.ip_addr, w.ip);
    EXPECT_EQ(b.tcp_count, w.tcp);
    EXPECT_EQ(b.udp_count, w.udp);
    EXPECT_EQ(b.first_packet, w.first);
    EXPECT_EQ(b.last_packet, w.last);
    for (int t = 0; t < 256; ++t) {
        auto it = w.qstats.find(t);
        EXPECT_EQ(b.type_count(static_cast<uint8_t>(t)), it == w.qstats.end() ? 0 : it->second)
            << "type " << t;
    }
}

// Walks next_in_use from 0 and then from one past each hit until it returns -1, giving the in-use
// indices in ascending order.
std::vector<int32_t> in_use_list(const BucketSet& set) {
    std::vector<int32_t> out;
    for (int32_t i = set.next_in_use(0); i >= 0; i = set.next_in_use(i + 1)) out.push_back(i);
    return out;
}

// Each case runs its body on a new Table of the given number of buckets.
struct EdgeCase {
    const char* name;
    int32_t buckets;
    std::function<void(Table&)> run;
};

const EdgeCase kEdgeCases[] = {
    {"first query from a new source claims bucket 0", 4,
     [](Table& t) {
         EXPECT_EQ(t.add_query(kA, kUdp, 1, 1, 100), 0);
         expect_bucket(t.active().bucket(0),
                       {.ip = kA, .udp = 1, .first = 100, .last = 100, .qstats = {{1, 1}}});
         EXPECT_EQ(in_use_list(t.active()), std::vector<int32_t>{0});
         EXPECT_EQ(t.active().in_use_count(), 1);
     }},
    {"a known source counts in its own bucket", 4,
     [](Table& t) {
         t.add_query(kA, kUdp, 1, 1, 100);
         t.add_query(kB, kUdp, 1, 1, 101);
         EXPECT_EQ(t.add_query(kA, kTcp, 2, 28, 105), 0);
         expect_bucket(t.active().bucket(0), {.ip = kA,
                                              .tcp = 2,
                                              .udp = 1,
                                              .first = 100,
                                              .last = 105,
                                              .qstats = {{1, 1}, {28, 2}}});
         EXPECT_EQ(t.active().in_use_count(), 2);
     }},
    {"the lowest free bucket is claimed", 4,
     [](Table& t) {
         t.add_query(kA, kUdp, 1, 1, 10);
         t.add_query(kB, kUdp, 1, 1, 10);
         t.add_query(kC, kUdp, 1, 1, 10);
         // The reset frees bucket 1, puts FREE_ADDR back in it and restarts its window at 20, as
         // the next lines check.
         t.active().reset_bucket(1, 20);
         EXPECT_FALSE(t.active().in_use(1));
         expect_bucket(t.active().bucket(1), {.ip = FREE_ADDR, .first = 20});
         EXPECT_EQ(in_use_list(t.active()), (std::vector<int32_t>{0, 2}));
         // Buckets 1 and 3 are free: 1 wins.
         EXPECT_EQ(t.add_query(kD, kUdp, 1, 1, 30), 1);
         // B's old bucket was freed, so B is a new source now and takes bucket 3, the only free
         // one left.
         EXPECT_EQ(t.add_query(kB, kUdp, 1, 1, 30), 3);
     }},
    {"a full table hands over the oldest bucket, lowest index on ties", 4,
     [](Table& t) {
         t.add_query(kA, kUdp, 1, 2, 10);
         t.add_query(kB, kUdp, 1, 2, 5);
         t.add_query(kC, kUdp, 1, 2, 5);
         t.add_query(kD, kUdp, 1, 2, 7);
         // Last packets are A 10, B 5, C 5, D 7: B and C tie at 5 and the lower index, 1, goes
         // first; then C at 5, D at 7 and finally A at 10, each one taken at 20.
         EXPECT_EQ(t.add_query(kE, kUdp, 1, 2, 20), 1);
         EXPECT_EQ(t.add_query(make_addr(10, 9, 9, 9), kUdp, 1, 2, 20), 2);
         EXPECT_EQ(t.add_query(make_addr(10, 9, 9, 8), kUdp, 1, 2, 20), 3);
         EXPECT_EQ(t.add_query(make_addr(10, 9, 9, 7), kUdp, 1, 2, 20), 0);
     }},
    {"last_packet moves both ways and the order follows", 3,
     [](Table& t) {
         t.add_query(kA, kUdp, 1, 1, 10);
         t.add_query(kB, kUdp, 1, 1, 20);
         t.add_query(kC, kUdp, 1, 1, 30);
         t.add_query(kA, kUdp, 1, 1, 40);  // A is now the newest
         t.add_query(kC, kUdp, 1, 1, 15);  // the clock went back: C is the oldest
         // C at 15 is oldest, so D takes bucket 2; then B at 20 is older than A at 40 and D at 50,
         // so E takes bucket 1.
         EXPECT_EQ(t.add_query(kD, kUdp, 1, 1, 50), 2);
         EXPECT_EQ(t.add_query(kE, kUdp, 1, 1, 50), 1);
     }},
    {"a taken-over bucket holds only the new source's query", 2,
     [](Table& t) {
         t.add_query(kA, kUdp, 3, 1, 10);
         t.add_query(kA, kTcp, 1, 15, 11);
         t.add_query(kB, kUdp, 1, 1, 12);
         // A was last counted at 11 and B at 12, so A's bucket 0 is the oldest and everything A
         // counted there is replaced.
         EXPECT_EQ(t.add_query(kC, kTcp, 2, 28, 20), 0);
         expect_bucket(t.active().bucket(0),
                       {.ip = kC, .tcp = 2, .first = 20, .last = 20, .qstats = {{28, 2}}});
         // The totals keep what A counted.
         EXPECT_EQ(t.totals().udp_count, 4u);
         EXPECT_EQ(t.totals().tcp_count, 3u);
         EXPECT_EQ(t.totals().type_count(1), 4);
         EXPECT_EQ(t.totals().type_count(15), 1);
         EXPECT_EQ(t.totals().type_count(28), 2);
         // A comes back as a new source and takes B's bucket.
         EXPECT_EQ(t.add_query(kA, kUdp, 1, 1, 21), 1);
         expect_bucket(t.active().bucket(1),
                       {.ip = kA, .udp = 1, .first = 21, .last = 21, .qstats = {{1, 1}}});
     }},
    {"a claim starts a clean window in a free bucket", 2,
     [](Table& t) {
         // Leftovers in a free bucket do not reach the source that claims it.
         t.active().bucket(1).udp_count = 7;
         // Leftovers planted in bucket 1 while it is free.
         t.active().bucket(1).qstats[0] = 3;
         t.add_query(kA, kUdp, 1, 1, 10);
         EXPECT_EQ(t.add_query(kB, kUdp, 1, 1, 11), 1);
         expect_bucket(t.active().bucket(1),
                       {.ip = kB, .udp = 1, .first = 11, .last = 11, .qstats = {{1, 1}}});
     }},
    {"protocol 6 is TCP, every other protocol UDP", 8,
     [](Table& t) {
         // Only 6 counts as TCP; 0, negative and other protocol numbers all go to UDP, in the
         // bucket and in the totals.
         const struct {
             int protocol;
             bool tcp;
         } rows[] = {{6, true}, {17, false}, {1, false}, {0, false}, {132, false}, {-6, false}};
         uint32_t tcp = 0, udp = 0;
         for (const auto& row : rows) {
             const int32_t i = t.add_query(kA, row.protocol, 1, 1, 10);
             (row.tcp ? tcp : udp) += 1;
             EXPECT_EQ(t.active().bucket(i).tcp_count, tcp) << "protocol " << row.protocol;
             EXPECT_EQ(t.active().bucket(i).udp_count, udp) << "protocol " << row.protocol;
         }
         EXPECT_EQ(t.totals().tcp_count, tcp);
         EXPECT_EQ(t.totals().udp_count, udp);
     }},
    {"the query type counts by its full 16 bits: CAA is not A", 4,
     [](Table& t) {
         // Types above 255 still count toward udp_count and the totals, but they must not land on
         // the slot of their low byte: 511 is not 255 and 257 is not 1.
         t.add_query(kA, kUdp, 1, 255, 10);
         t.add_query(kA, kUdp, 1, 0x1FF, 10);  // 511
         t.add_query(kA, kUdp, 1, 257, 10);    // CAA
         t.add_query(kA, kUdp, 1, 0xFFFF, 10);
         t.add_query(kA, kUdp, 1, 1, 10);
         expect_bucket(
             t.active().bucket(0),
             {.ip = kA, .udp = 5, .first = 10, .last = 10, .qstats = {{255, 1}, {1, 1}}});
         EXPECT_EQ(t.totals().type_count(255), 1);
         EXPECT_EQ(t.totals().type_count(1), 1);
         EXPECT_EQ(t.totals().udp_count, 5u);
     }},
    {"255.255.255.255 is an ordinary source", 3,
     [](Table& t) {
         t.add_query(kA, kUdp, 1, 1, 10);
         // Buckets 1 and 2 are free and hold FREE_ADDR: neither is its own.
         EXPECT_EQ(t.add_query(kBroadcast, kUdp, 1, 1, 11), 1);
         EXPECT_TRUE(t.active().in_use(1));
         EXPECT_EQ(t.active().in_use_count(), 2);
         EXPECT_EQ(t.add_query(kBroadcast, kTcp, 1, 1, 12), 1);
         expect_bucket(
             t.active().bucket(1),
             {.ip = kBroadcast, .tcp = 1, .udp = 1, .first = 11, .last = 12, .qstats = {{1, 2}}});
         EXPECT_EQ(t.add_query(kB, kUdp, 1, 1, 13), 2);
         EXPECT_EQ(in_use_list(t.active()), (std::vector<int32_t>{0, 1, 2}));
         // Oldest is A (10), then 255.255.255.255 (12): both can be taken over.
         EXPECT_EQ(t.add_query(kC, kUdp, 1, 1, 14), 0);
         EXPECT_EQ(t.add_query(kD, kUdp, 1, 1, 14), 1);
         EXPECT_EQ(t.active().bucket(1).ip_addr, kD);
         // Freed and back: a fresh claim, not a find.
         EXPECT_EQ(t.add_query(kBroadcast, kUdp, 1, 1, 15), 2);
         t.active().reset_bucket(2, 16);
         EXPECT_FALSE(t.active().in_use(2));
         EXPECT_EQ(t.add_query(kBroadcast, kUdp, 1, 1, 17), 2);
         expect_bucket(t.active().bucket(2),
                       {.ip = kBroadcast, .udp = 1, .first = 17, .last = 17, .qstats = {{1, 1}}});
     }},
    {"0.0.0.0 is an ordinary source", 3,
     [](Table& t) {
         EXPECT_EQ(t.add_query(kZero, kUdp, 1, 1, 10), 0);
         EXPECT_EQ(t.add_query(kA, kUdp, 1, 1, 10), 1);
         EXPECT_EQ(t.add_query(kZero, kUdp, 1, 1, 11), 0);
         expect_bucket(t.active().bucket(0),
                       {.ip = kZero, .udp = 2, .first = 10, .last = 11, .qstats = {{1, 2}}});
     }},
    {":: (all sixteen bytes zero) is an ordinary source, apart from 0.0.0.0", 3,
     [](Table& t) {
         EXPECT_EQ(t.add_query(kZero6, kUdp, 1, 1, 10), 0);
         EXPECT_EQ(t.add_query(kZero, kUdp, 1, 1, 10), 1);
         EXPECT_EQ(t.add_query(kZero6, kTcp, 1, 1, 11), 0);
         expect_bucket(t.active().bucket(0), {.ip = kZero6,
                                              .tcp = 1,
                                              .udp = 1,
                                              .first = 10,
                                              .last = 11,
                                              .qstats = {{1, 2}}});
         t.active().reset_bucket(0, 12);
         EXPECT_FALSE(t.active().in_use(0));
         expect_bucket(t.active().bucket(0), {.ip = FREE_ADDR, .first = 12});
     }},
    {"the totals sit after the per-source buckets", 11,
     [](Table& t) {
         // The totals index equals the bucket count, one past the last bucket, and eleven new
         // sources claim buckets 0 to 10 in order.
         EXPECT_EQ(t.bucket_count(), 11);
         EXPECT_EQ(t.totals_index(), 11);
         EXPECT_EQ(t.active().size(), 11);
         for (int32_t i = 0; i < 11; ++i)
             EXPECT_EQ(t.add_query(make_addr(10, 1, 1, uint8_t(i)), kUdp, 1, 1, 5), i);
     }},
    {"transport counters wrap", 2,
     [](Table& t) {
         // 4294967295 + 1 wraps TCP to 0 and 4294967295 + 2 wraps UDP to 1, in the bucket and in
         // the totals alike.
         t.add_query(kA, kTcp, 4294967295u, 1, 10);
         t.add_query(kA, kTcp, 1, 2, 10);
         t.add_query(kA, kUdp, 4294967295u, 3, 10);
         t.add_query(kA, kUdp, 2, 3, 10);
         EXPECT_EQ(t.active().bucket(0).tcp_count, 0u);
         EXPECT_EQ(t.active().bucket(0).udp_count, 1u);
         EXPECT_EQ(t.totals().tcp_count, 0u);
         EXPECT_EQ(t.totals().udp_count, 1u);
     }},
    {"query-type counters wrap in two's complement", 2,
     [](Table& t) {
         // INT32_MAX + 1 reads as INT32_MIN, and a count of 4294967295 added as int32 reads as -1.
         t.add_query(kA, kUdp, INT32_MAX, 1, 10);
         t.add_query(kA, kUdp, 1, 1, 10);
         t.add_query(kA, kUdp, 4294967295u, 2, 10);
         EXPECT_EQ(t.active().bucket(0).type_count(1), INT32_MIN);
         EXPECT_EQ(t.active().bucket(0).type_count(2), -1);
         EXPECT_EQ(t.totals().type_count(1), INT32_MIN);
         EXPECT_EQ(t.totals().type_count(2), -1);
     }},
    {"with no last_packet set, bucket 0 is taken over", 3,
     [](Table& t) {
         // All stamps are 0, so bucket 0 goes; D is stamped 0 too, which leaves bucket 0 as the
         // choice for E as well.
         t.add_query(kA, kUdp, 1, 1, 0);
         t.add_query(kB, kUdp, 1, 1, 0);
         t.add_query(kC, kUdp, 1, 1, 0);
         EXPECT_EQ(t.add_query(kD, kUdp, 1, 1, 0), 0);
         EXPECT_EQ(t.active().bucket(0).ip_addr, kD);
         EXPECT_EQ(t.add_query(kE, kUdp, 1, 1, 0), 0);
     }},
    {"buckets with last_packet 0 are passed over; times compare as unsigned 32-bit seconds", 4,
     [](Table& t) {
         // A and D stay at 0 and are passed over; C at y2040 - 10 is the oldest non-zero stamp, so
         // E takes bucket 2.
         const time_t y2040 = time_t{1} << 31 | 5;  // past the signed 32-bit range
         t.add_query(kA, kUdp, 1, 1, 0);
         t.add_query(kB, kUdp, 1, 1, y2040);
         t.add_query(kC, kUdp, 1, 1, y2040 - 10);
         t.add_query(kD, kUdp, 1, 1, 0);
         EXPECT_EQ(t.add_query(kE, kUdp, 1, 1, y2040 + 1), 2);
         // A bucket counted at 0 again leaves the running.
         t.add_query(kB, kUdp, 1, 1, 0);
         // With B at 0 again, bucket 2 holds the only non-zero stamp and is taken twice in a row.
         EXPECT_EQ(t.add_query(make_addr(10, 9, 9, 9), kUdp, 1, 1, y2040 + 2), 2);
         EXPECT_EQ(t.add_query(make_addr(10, 9, 9, 8), kUdp, 1, 1, y2040 + 2), 2);
         // Only the low 32 bits are kept: 2^32 + 1 reads as 1, older than all.
         EXPECT_EQ(t.active().bucket(2).last_packet, stamp_of(y2040 + 2));
         // 2^32 + 1 is stored as stamp 1, below bucket 2's stamp of y2040 + 2, so the next
         // takeover picks bucket 0.
         t.add_query(kA, kUdp, 1, 1, (time_t{1} << 32) + 1);
         EXPECT_EQ(t.active().bucket(0).last_packet, 1u);
         EXPECT_EQ(t.add_query(make_addr(10, 9, 9, 7), kUdp, 1, 1, y2040 + 3), 0);
     }},
};

TEST(TableTest, EdgeCases) {
    for (const EdgeCase& c : kEdgeCases) {
        SCOPED_TRACE(c.name);
        Table t(c.buckets, 0x1234);
        c.run(t);
    }
}

// ---- the real table against the naive model ------------------------------

// Free buckets are compared on everything but first_packet: reset_all leaves
// it alone in buckets that were free already, and a claim rewrites it.
testing::AssertionResult same_bucket(const Bucket& real, const Bucket& model, bool free) {
    // first_packet is skipped for free buckets, which the comment above gives the reason for;
    // every other field must match.
    const bool same = real.ip_addr == model.ip_addr && real.tcp_count == model.tcp_count &&
                      real.udp_count == model.udp_count &&
                      (free || real.first_packet == model.first_packet) &&
                      real.last_packet == model.last_packet;
    if (!same) {
        return testing::AssertionFailure()
               << "ip " << to_text(real.ip_addr).c_str() << "/" << to_text(model.ip_addr).c_str() << " tcp " << real.tcp_count << "/"
               << model.tcp_count << " udp " << real.udp_count << "/" << model.udp_count
               << " first " << real.first_packet << "/" << model.first_packet << " last "
               << real.last_packet << "/" << model.last_packet;
    }
    // The query-type counts are compared slot by slot over all kReportedTypes.
    for (int q = 0; q < kReportedTypes; ++q) {
        if (real.qstats[q] != model.qstats[q]) {
            return testing::AssertionFailure()
                   << "qstats[" << q << "] " << real.qstats[q] << "/" << model.qstats[q];
        }
    }
    return testing::AssertionSuccess();
}

// Walking from the top down leaves next as the lowest in-use index at or after i, which
// next_in_use(i) must return at every index. After the loop next is the first in-use bucket, which
// a negative start must also find, and starts at or past the end must give -1.
testing::AssertionResult same_set(const BucketSet& real, const test::NaiveTable& model) {
    const int32_t n = model.size();
    if (real.size() != n) return testing::AssertionFailure() << "size " << real.size();
    int32_t used = 0;
    int32_t next = -1;  // the model's next in-use bucket at or after i
    for (int32_t i = n - 1; i >= 0; --i) {
        if (real.in_use(i) != model.in_use(i)) {
            return testing::AssertionFailure() << "in_use(" << i << ") " << real.in_use(i);
        }
        if (model.in_use(i)) {
            ++used;
            next = i;
        }
        if (real.next_in_use(i) != next) {
            return testing::AssertionFailure()
                   << "next_in_use(" << i << ") " << real.next_in_use(i) << ", want " << next;
        }
        auto same = same_bucket(real.bucket(i), model.bucket(i), !model.in_use(i));
        if (!same) return same << " in bucket " << i;
    }
    if (real.in_use_count() != used) {
        return testing::AssertionFailure()
               << "in_use_count " << real.in_use_count() << ", want " << used;
    }
    if (real.next_in_use(-3) != next || real.next_in_use(n) != -1 ||
        real.next_in_use(n + 100) != -1) {
        return testing::AssertionFailure() << "next_in_use out of range";
    }
    return testing::AssertionSuccess();
}

// One random run: the table size, the seed for the generator, the number of steps and how often
// the whole set is compared.
struct DiffRun {
    int32_t buckets;
    uint32_t seed;
    int steps;
    int full_check_every;  // the touched bucket and totals are checked at every step
};

void differential(const DiffRun& run) {
    std::mt19937 rng(run.seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };

    // Both sides start from empty tables of the same size, so each step can compare them right
    // away.
    Table table(run.buckets, run.seed * 0x9E3779B97F4A7C15ull);
    test::NaiveTable model(run.buckets);

    // Few sources: a handful that always find their bucket once it exists.
    // Many sources: several times the table size, so takeovers are common.
    const SourceAddr v6 = make_addr6("2001:db8:1:2::1");
    // The IPv6 twins of kA and of the free address: the same sixteen bytes,
    // another family, another source.
    const SourceAddr twin_a = make_addr6("::ffff:10.0.0.1");
    const SourceAddr twin_free = make_addr6("::ffff:255.255.255.255");
    std::vector<SourceAddr> few = {kA, kB, kBroadcast, kZero, kC, kZero6, v6, twin_a, twin_free};
    // Random IPv4 sources, some with their IPv6 twin, and IPv6 sources of
    // one /64 whose interface identifiers differ in a few low bits.
    std::vector<SourceAddr> many(static_cast<size_t>(run.buckets) * 4);
    // k % 4 == 0 gets a random IPv4 source, k % 4 == 2 the IPv6 twin of the one two places back,
    // and odd k an address in v6's /64 that differs only in bytes 14 and 15.
    for (size_t k = 0; k < many.size(); ++k) {
        if (k % 4 == 2) {
            many[k] = SourceAddr::from_v6(many[k - 2].bytes.data());
        } else if (k % 2 == 0) {
            const uint32_t r = rng();
            many[k] = make_addr(uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r));
        } else {
            many[k] = v6;
            many[k].bytes[15] = uint8_t(rng());
            many[k].bytes[14] = uint8_t(rng() & 3);
        }
    }
    many[0] = kBroadcast;
    many[1] = kZero;
    many[2] = kZero6;

    time_t now = 1000;
    bool flood = false;
    for (int step = 0; step < run.steps; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step << " now " << now);
        // About once in 300 steps the flood flips; while it lasts every query comes from many, so
        // takeovers dominate.
        if (pick(300) == 0) flood = !flood;
        const uint32_t op = pick(1000);
        int32_t touched = -1;
        // Out of 1000: 830 queries, 130 clock moves, 20 single resets, 10 runs of resets, 7 set
        // swaps and 3 totals resets.
        if (op < 830) {
            const SourceAddr addr = flood || pick(4) == 0 ? many[pick(uint32_t(many.size()))]
                                                        : few[pick(uint32_t(few.size()))];
            const int protocols[] = {6, 17, 17, 1, 0, 255};
            const int protocol = protocols[pick(6)];
            // One count in 50 lies within 2 of 2^32, so the counters wrap in the bucket and in the
            // totals.
            const uint32_t count = pick(50) == 0 ? 0xFFFFFFFFu - pick(3) : 1 + pick(3);
            // One type in four is drawn from 0..1023, so types above 255 come up as well.
            const uint32_t qtype = pick(4) == 0 ? pick(0x400) : 1 + pick(3);
            const uint32_t how = pick(20);
            if (how == 0) {
                // The two halves of a query apart: a bucket found but not
                // yet counted, or counted at another time, or another
                // bucket counted in between.
                const int32_t want = model.find_bucket(addr, now);
                const int32_t got = table.active().find_bucket(addr, now);
                ASSERT_EQ(got, want) << "source " << to_text(addr).c_str();
                // Any in-use bucket at or after a random index, or -1 when there is none.
                int32_t other = table.active().next_in_use(int32_t(pick(uint32_t(run.buckets))));
                if (other >= 0 && pick(2) == 0) {
                    model.count(other, protocol, count, qtype, now);
                    table.active().count(other, protocol, count, qtype, now);
                }
                if (pick(2) == 0) {
                    // The count lands at now - 1, now or now + 1, apart from the time of the find.
                    const time_t when = now + time_t(pick(3)) - 1;
                    model.count(got, protocol, count, qtype, when);
                    table.active().count(got, protocol, count, qtype, when);
                }
                touched = got;
            } else {
                const int32_t want = model.add_query(addr, protocol, count, qtype, now);
                const int32_t got = table.add_query(addr, protocol, count, qtype, now);
                ASSERT_EQ(got, want) << "source " << to_text(addr).c_str();
                touched = got;
            }
        } else if (op < 960) {
            // Mostly forward by whole seconds, sometimes still or backward,
            // to 0 or below.
            const uint32_t kind = pick(20);
            // Half the moves are +1, three in 20 jump ahead up to 100, three go back 1 to 5, and
            // single cases go to 0, to a negative time or back to 1000..1999; kind 19 leaves the
            // clock still.
            if (kind < 10) {
                now += 1;
            } else if (kind < 13) {
                now += 1 + pick(100);
            } else if (kind < 16) {
                now -= 1 + pick(5);
            } else if (kind < 17) {
                now = 0;
            } else if (kind < 18) {
                now = -static_cast<time_t>(pick(1000));
            } else if (kind < 19) {
                now = 1000 + pick(1000);
            }
        } else if (op < 980) {
            touched = static_cast<int32_t>(pick(uint32_t(run.buckets)));
            model.reset_bucket(touched, now);
            table.active().reset_bucket(touched, now);
        } else if (op < 990) {
            // A run of buckets freed one by one empties whole bitmap words.
            const int32_t from = static_cast<int32_t>(pick(uint32_t(run.buckets)));
            // Up to 150 buckets from the chosen index, cut off at the table's end.
            const int32_t to = std::min(run.buckets, from + 1 + int32_t(pick(150)));
            for (int32_t i = from; i < to; ++i) {
                model.reset_bucket(i, now);
                table.active().reset_bucket(i, now);
            }
        } else if (op < 997) {
            // After the swap the active set must be empty, and the one model stands for both sets:
            // the reset retired set and the new active one.
            BucketSet& retired = table.swap_sets();
            ASSERT_EQ(table.active().in_use_count(), 0);
            // Recorded before reset_all, since whether a bucket was already free decides if its
            // first_packet is compared.
            std::vector<bool> was_used(static_cast<size_t>(retired.size()));
            for (int32_t i = 0; i < retired.size(); ++i) was_used[size_t(i)] = retired.in_use(i);
            retired.reset_all(now);
            model.reset_all(now);
            ASSERT_EQ(retired.in_use_count(), 0);
            ASSERT_EQ(retired.next_in_use(0), -1);
            for (int32_t i = 0; i < retired.size(); ++i) {
                ASSERT_TRUE(same_bucket(retired.bucket(i), model.bucket(i), !was_used[size_t(i)]))
                    << "retired bucket " << i;
            }
            ASSERT_TRUE(same_set(table.active(), model));
        } else {
            model.reset_totals(now);
            table.reset_totals(now);
        }

        // Time moves and totals resets touch no bucket and leave touched at -1.
        if (touched >= 0) {
            ASSERT_EQ(table.active().in_use(touched), model.in_use(touched));
            ASSERT_TRUE(same_bucket(table.active().bucket(touched), model.bucket(touched),
                                    !model.in_use(touched)))
                << "bucket " << touched;
        }
        ASSERT_TRUE(same_bucket(table.totals(), model.totals(), false)) << "totals";
        // The full comparison walks every bucket, so large runs do it only every full_check_every
        // steps.
        if (step % run.full_check_every == 0) {
            ASSERT_TRUE(same_set(table.active(), model));
        }
    }
    ASSERT_TRUE(same_set(table.active(), model));
}

// Sizes sit on both sides of 64-bucket boundaries, the one-bucket table is covered, and 4100
// buckets get 40000 steps with a full check only every 97.
TEST(TableTest, MatchesNaiveModel) {
    // 65 and 200 buckets span two bitmap levels, 4100 three.
    const DiffRun runs[] = {
        {11, 1, 4000, 1}, {16, 2, 4000, 1},  {17, 3, 4000, 1},      {33, 4, 4000, 1},
        {64, 5, 4000, 1}, {65, 6, 4000, 1},  {200, 7, 6000, 1},     {1, 8, 2000, 1},
        {11, 9, 4000, 1}, {64, 10, 4000, 1}, {4100, 11, 40000, 97},
    };
    for (const DiffRun& run : runs) {
        SCOPED_TRACE(testing::Message() << "buckets " << run.buckets << " seed " << run.seed);
        differential(run);
        // A fatal failure ends the loop so one broken run does not bury its cause under later
        // ones.
        if (HasFatalFailure()) return;
    }
}

Observation query_of(const SourceAddr& who, int protocol, uint16_t qtype, uint32_t size, time_t t) {
    Observation o{};
    o.who = who;
    o.time = t;
    o.protocol = static_cast<uint8_t>(protocol);
    o.qtype = qtype;
    o.size = size;
    return o;
}

// Answers are always counted as UDP.
Observation answer_of(const SourceAddr& who, uint8_t rcode, bool tc, uint32_t size, time_t t) {
    Observation o{};
    o.who = who;
    o.time = t;
    o.protocol = kUdp;
    o.answer = true;
    o.rcode = rcode;
    o.truncated = tc;
    o.size = size;
    return o;
}

// Queries and answers counted at the time each observation gives, into the
// source's bucket, its answer counts and the totals.
TEST(TableTest, ObservationsCountQueriesAndAnswers) {
    Table t(5, 9, 0, true);
    t.add(query_of(kA, kTcp, 1, 40, 4321));
    t.add(query_of(kB, kUdp, 28, 30, 4321));
    t.add(query_of(kA, kUdp, 1, 50, 4321));
    // Eight answers to A at 4322, with only the rcode 1 answer truncated; each answer's size is
    // 100 plus its rcode.
    for (uint8_t rcode : {0, 0, 2, 3, 5, 1, 4, 9}) t.add(answer_of(kA, rcode, rcode == 1, 100 + rcode, 4322));
    // An answer whose client has no bucket claims one: no queries, no rate.
    EXPECT_EQ(t.add(answer_of(kC, 3, false, 70, 4323)), 2);

    // A's last_packet of 4322 comes from the answers, while its counts come only from the two
    // queries.
    expect_bucket(t.active().bucket(0),
                  {.ip = kA, .tcp = 1, .udp = 1, .first = 4321, .last = 4322, .qstats = {{1, 2}}});
    expect_bucket(t.active().bucket(1), {.ip = kB, .udp = 1, .first = 4321, .last = 4321, .qstats = {{28, 1}}});
    expect_bucket(t.active().bucket(2), {.ip = kC, .first = 4323, .last = 4323});
    const AnswerCounts& a = t.active().answers(0);
    // The eight rcodes fall into the five classes as 2 + 1 + 1 + 1 + 3.
    EXPECT_EQ(a.by_class, (std::array<uint32_t, kAnswerClasses>{2, 1, 1, 1, 3}));
    EXPECT_EQ(a.answers(), 8u);
    EXPECT_EQ(a.truncated, 1u);
    // 800 plus the rcodes, 24, makes 824 bytes.
    EXPECT_EQ(a.bytes, 8u * 100 + 0 + 0 + 2 + 3 + 5 + 1 + 4 + 9);
    // A's query sizes, 40 over TCP and 50 over UDP, make 90.
    EXPECT_EQ(a.query_bytes, 90u);
    EXPECT_EQ(t.active().answers(1).query_bytes, 30u);
    EXPECT_EQ(t.active().answers(1).answers(), 0u);
    EXPECT_EQ(t.active().answers(2).by_class[kNxDomain], 1u);

    EXPECT_EQ(t.totals().udp_count, 2u);
    EXPECT_EQ(t.totals().tcp_count, 1u);
    // Nine answers: A's eight and C's one; the two NXDOMAIN are A's rcode 3 and C's. The query
    // bytes add to 40 + 30 + 50 = 120.
    EXPECT_EQ(t.answer_totals().answers(), 9u);
    EXPECT_EQ(t.answer_totals().by_class[kNxDomain], 2u);
    EXPECT_EQ(t.answer_totals().query_bytes, 120u);
    EXPECT_EQ(t.answer_totals().bytes, a.bytes + 70u);
}

// A bucket's answer counts go with its source: a takeover, a reset of the
// set or of the bucket leaves the next source none of them.
TEST(TableTest, AnswerCountsStartEmptyForEachSource) {
    const struct {
        const char* what;
        std::function<void(Table&)> step;
    } cases[] = {
        {"taken over", [](Table& t) { t.add(query_of(kB, kUdp, 1, 10, 101)); }},
        {"set reset", [](Table& t) { t.active().reset_all(101); t.add(query_of(kB, kUdp, 1, 10, 101)); }},
        {"bucket reset", [](Table& t) { t.active().reset_bucket(0, 101); t.add(query_of(kB, kUdp, 1, 10, 101)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A single bucket, so B's query must land in bucket 0 whichever path frees it.
        Table t(1, 9, 0, true);
        // A leaves one truncated NXDOMAIN answer of 500 bytes behind in bucket 0.
        t.add(answer_of(kA, 3, true, 500, 100));
        c.step(t);
        ASSERT_EQ(t.active().bucket(0).ip_addr, kB);
        EXPECT_EQ(t.active().answers(0).answers(), 0u);
        EXPECT_EQ(t.active().answers(0).truncated, 0u);
        EXPECT_EQ(t.active().answers(0).bytes, 0u);
        // The 10 query bytes are B's own query, counted after the bucket changed hands.
        EXPECT_EQ(t.active().answers(0).query_bytes, 10u);
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Observations counted a batch at a time (flushed when full, and at odd
// moments between) leave the table as counting each at once does: the same buckets (takeovers included, which the order
// decides), answer counts, totals and zones. Each observation's zone key is
// scratch that the next one overwrites, as a frame's key is gone once its
// frame is done.
TEST(TableTest, QueuedObservationsCountAsAtOnce) {
    // A zone key of 79 characters, longer than the others.
    const std::string long_zone = std::string(70, 'l') + ".example.";
    const std::vector<std::string> zones = {"example.com.", "example.net.", "a.example.co.uk.",
                                            long_zone, "example.org.", "example."};
    std::vector<SourceAddr> sources;
    // Eighteen sources in all for eight buckets, so takeovers are frequent.
    for (uint8_t k = 0; k < 14; ++k) sources.push_back(make_addr(10, 0, 0, k));
    for (const char* v6 : {"2001:db8::1", "2001:db8::2", "::ffff:10.0.0.1", "::"}) {
        uint8_t b[16];
        ASSERT_EQ(inet_pton(AF_INET6, v6, b), 1);
        sources.push_back(SourceAddr::from_v6(b));
    }
    Table direct(8, 41, 4, true);
    Table queued(8, 41, 4, true);
    CountQueue queue;
    std::mt19937 rng(7);
    time_t now = 1700000000;
    for (int n = 1; n <= 2000; ++n) {
        // Mostly forward, a second now and then, sometimes back.
        const uint32_t step = rng() % 16;
        // One step in 16 goes back two seconds, two go forward one second, and the rest stay in
        // the same second.
        now += step == 0 ? -2 : step < 3 ? 1 : 0;
        const SourceAddr& who = sources[rng() % sources.size()];
        Observation o = rng() % 3 == 0 ? answer_of(who, static_cast<uint8_t>(rng() % 4), rng() % 2 == 0, 90, now)
                                       : query_of(who, rng() % 4 == 0 ? kTcp : kUdp, static_cast<uint16_t>(1 + rng() % 30), 40, now);
        // One observation in 20 is marked as part of a handshake, which affects the verified flag
        // compared below.
        o.handshake = rng() % 20 == 0;
        ZoneKey scratch;
        ZoneQuery zq{&scratch, rng() % 50};
        // Three observations in four carry a zone, the rest none.
        if (rng() % 4 != 0) {
            scratch = ZoneKey::of(zones[rng() % zones.size()]);
            o.zone = &zq;
        }
        direct.add(o);
        // push returns true when the queue is full, and a full queue must be flushed before the
        // next push.
        const bool full = queue.push(o);
        // The key is overwritten right after the push, so a queue that kept only a pointer to it
        // would count the wrong zone.
        std::memset(scratch.text, 'x', sizeof scratch.text);
        scratch.len = 3;
        if (full) queue.flush(queued);
        // Every 37th observation and at the last one, the queue is emptied and both tables are
        // compared.
        if (n % 37 != 0 && n != 2000) continue;
        queue.flush(queued);
        SCOPED_TRACE("after " + std::to_string(n));
        const BucketSet& a = direct.active();
        const BucketSet& b = queued.active();
        for (int32_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a.in_use(i), b.in_use(i)) << i;
            ASSERT_TRUE(same_bucket(b.bucket(i), a.bucket(i), !a.in_use(i))) << i;
            ASSERT_EQ(a.bucket(i).verified, b.bucket(i).verified) << i;
            ASSERT_EQ(std::memcmp(&a.answers(i), &b.answers(i), sizeof(AnswerCounts)), 0) << i;
        }
        ASSERT_TRUE(same_bucket(queued.totals(), direct.totals(), false));
        ASSERT_EQ(std::memcmp(&queued.answer_totals(), &direct.answer_totals(), sizeof(AnswerTotals)), 0);
        const ZoneSet& za = *direct.active_zones();
        const ZoneSet& zb = *queued.active_zones();
        for (int32_t i = 0; i < za.size(); ++i) {
            // next_in_use(i) == i means zone slot i is in use, and both tables must agree on that.
            ASSERT_EQ(za.next_in_use(i) == i, zb.next_in_use(i) == i) << i;
            if (za.next_in_use(i) != i) continue;
            const ZoneCount& x = za.zone(i);
            const ZoneCount& y = zb.zone(i);
            ASSERT_EQ(x.zone.view(), y.zone.view()) << i;
            ASSERT_EQ(x.queries, y.queries) << i;
            ASSERT_EQ(x.answers, y.answers) << i;
            ASSERT_EQ(x.nxdomain, y.nxdomain) << i;
            ASSERT_EQ(x.last_packet, y.last_packet) << i;
            ASSERT_EQ(za.distinct_names(i), zb.distinct_names(i)) << i;
        }
    }
    // More than 100 takeovers shows the run exercised the order-dependent case named above.
    EXPECT_GT(direct.takeovers(), 100u);
}

}  // namespace
}  // namespace qv
