// The action hook's events: their JSON text, the events of cycles (alarm,
// clear, zones, the bounded memory of alarmed keys), and the verified rule
// through the program's own frame path.
#include "output/hook_events.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/capture_stats.h"
#include "capture/watched.h"
#include "capture/worker.h"
#include "frames.h"
#include "stats/cycle.h"

namespace qv {
namespace {

// Twenty thousand days in seconds, 1728000000, so each expected event time below reads as
// 1728000000 plus the offset passed to the event.
constexpr time_t kDay = time_t{86400} * 20000;
constexpr SourceAddr kA = make_addr(192, 0, 2, 10);
constexpr SourceAddr kB = make_addr(198, 51, 100, 7);
constexpr SourceAddr kC = make_addr(203, 0, 113, 99);

// Stands in as the hook's output: each event must end in one newline and be valid JSON on its own,
// and end_cycle calls are counted so run_steps can match them against the cycles that produced
// events.
class Collect final : public EventSink {
  public:
    void event(const EventText& e) override {
        EXPECT_EQ(e.view().back(), '\n');
        EXPECT_TRUE(nlohmann::json::accept(e.view())) << e.view();
        // len - 1 drops the trailing newline checked above, so lines holds the bare JSON text.
        lines.emplace_back(e.view().substr(0, e.len - 1));
    }
    void end_cycle() override { ++cycles; }
    std::vector<std::string> lines;
    int cycles = 0;
};

// ---------------------------------------------------------------- the text

TEST(HookEvents, Text) {
    Settings s;
    s.v4_prefix = 24;
    Bucket b{};
    b.ip_addr = make_addr(198, 51, 100, 0);
    // The first packet at kDay and the events at kDay + 10 give a 10-second window, so every rate
    // below is a count divided by 10: 12030 queries give qps 1203, 30 TCP give 3 and 12000 UDP
    // give 1200.
    b.first_packet = static_cast<uint32_t>(kDay);
    b.tcp_count = 30;
    b.udp_count = 12000;  // 12030 over 10 seconds: 1203 qps
    // 6000 NOERROR answers out of 12030 queries give "answered":49, the per cent rounded down, and
    // 500000 bytes over 10 seconds give answer_bytes_per_second 50000.
    AnswerCounts a{};
    a.by_class[kNoError] = 6000;
    a.bytes = 500000;
    // Queries, window, last, qps, names, answers, NXDOMAIN, SERVFAIL, and the sketch.
    const ZoneCount z{
        ZoneKey::of("ex\"am\\ple.co.uk."), 40000, 0, 0, 2000, 8085, 20000, 5000, 0, 0, false, {}};

    // Each case builds one event and gives its exact text. For the zone, 20000 answers of 40000
    // queries give "answered":50 and 5000 NXDOMAIN of those 20000 answers give "nxdomain":25,
    // while qps 2000 and names 8085 are printed as stored; the quote and backslash in the key must
    // come out escaped.
    const struct {
        const char* what;
        std::function<EventText()> make;
        const char* text;
    } cases[] = {
        {"source", [&] { return source_alarm_event(s, b, nullptr, kDay + 10); },
         R"({"event":"alarm","kind":"source","key":"198.51.100.0/24","time":1728000010,"qps":1203,)"
         R"("tcp_qps":3,"udp_qps":1200,"verified":false})"},
        {"source with answers, verified",
         [&] {
             Bucket v = b;
             v.verified = true;
             return source_alarm_event(s, v, &a, kDay + 10);
         },
         R"({"event":"alarm","kind":"source","key":"198.51.100.0/24","time":1728000010,"qps":1203,)"
         R"("tcp_qps":3,"udp_qps":1200,"answer_bytes_per_second":50000,"answered":49,"verified":true})"},
        {"zone, its key escaped", [&] { return zone_alarm_event(z, false, kDay + 10); },
         R"({"event":"alarm","kind":"zone","key":"ex\"am\\ple.co.uk.","time":1728000010,"qps":2000,"names":8085})"},
        {"zone with answers", [&] { return zone_alarm_event(z, true, kDay + 10); },
         R"({"event":"alarm","kind":"zone","key":"ex\"am\\ple.co.uk.","time":1728000010,"qps":2000,"names":8085,)"
         R"("answered":50,"nxdomain":25})"},
        {"clear", [&] { return clear_event("source", "2001:db8:1:2::/64", kDay + 30); },
         R"({"event":"clear","kind":"source","key":"2001:db8:1:2::/64","time":1728000030})"},
    };
    // The text is compared byte for byte, trailing newline included, then parsed again so a text
    // that matches but is not JSON would still fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EventText e = c.make();
        EXPECT_EQ(e.view(), std::string(c.text) + "\n");
        EXPECT_TRUE(nlohmann::json::accept(e.view()));
    }
}

// The longest event fits whole.
TEST(HookEvents, LongestZoneKeyFits) {
    // Every counter at the uint32 maximum and a key of kZoneKeyMax quotes, each of which doubles
    // when escaped, make the longest zone text this event can have.
    constexpr uint32_t kMax = 4294967295u;
    const ZoneKey longest = ZoneKey::of(std::string(kZoneKeyMax, '"'));  // a count refers to a long zone's text
    const ZoneCount z{longest,
                      kMax,
                      0,
                      0,
                      kMax,
                      kMax,
                      kMax,
                      kMax,
                      0,
                      0,
                      false,
                      {}};
    // With answers on, the answered and nxdomain fields are added too, and the time is near the
    // most negative 64-bit value, so each number takes its widest form; a parse that succeeds
    // proves nothing was cut off.
    const EventText e = zone_alarm_event(z, true, time_t{-9223372036854775807LL});
    ASSERT_EQ(e.view().back(), '\n');
    const auto j = nlohmann::json::parse(e.view());
    // The key must come back whole after escaping and parsing.
    EXPECT_EQ(j["key"].get<std::string>(), std::string(kZoneKeyMax, '"'));
}

// ---------------------------------------------------------------- cycles

struct Traffic {
    // Added as one add_query of protocol 17 with this count, stamped at the start of the cycle's
    // window.
    SourceAddr source;
    uint32_t queries;  // UDP, at the start of the cycle's window
};
struct ZoneTraffic {
    // Counted once per query with count_zone before the cycle runs.
    const char* zone;
    uint32_t queries;
};
// One 10-second cycle: the traffic put in the table before it runs and the events it must emit.
struct Step {
    std::vector<Traffic> sources;
    std::vector<ZoneTraffic> zones;
    std::vector<std::string> events;  // "alarm KEY" / "clear KEY", in order
};

// Each cycle is 10 seconds; -t 10 and -T 10: 101 or more queries alarm.
void run_steps(Settings s, int32_t memory, const std::vector<Step>& steps) {
    // With a 10-second window a threshold of 10 means more than 100 queries: 101 alarms, while 100
    // gives no alarm, as the first case's third and fifth cycles show.
    s.threshold = 10;
    s.zone_threshold = 10;
    LockGuarded<Table> table(16, 7, 16, false);
    StatsCycle cycle(s, table);
    Collect sink;
    // The memory size is passed for both of the consumer's size arguments.
    HookConsumer hook(s, memory, memory, sink);
    cycle.add_consumer(&hook);
    time_t t = kDay;
    // The opening run starts the first window; any lines it emits are dropped when sink.lines is
    // cleared before the first step's run.
    cycle.run(t);
    int with_events = 0;
    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE("cycle " + std::to_string(k + 1));
        for (const Traffic& q : steps[k].sources)
            table.lock()->add_query(q.source, 17, q.queries, 1, t);
        for (const ZoneTraffic& z : steps[k].zones) {
            for (uint32_t n = 0; n < z.queries; ++n)
                table.lock()->count_zone(ZoneKey::of(z.zone), n, t);
        }
        sink.lines.clear();
        // Advancing by exactly 10 seconds keeps every window the same length, which the 101-query
        // threshold above relies on.
        t += 10;
        cycle.run(t);
        std::vector<std::string> got;
        for (const std::string& l : sink.lines) {
            const auto j = nlohmann::json::parse(l);
            // Each event carries the time of the run that emitted it.
            EXPECT_EQ(j["time"].get<long long>(), static_cast<long long>(t));
            // Reduced to "event key" so the order and content can be compared with Step.events
            // directly.
            got.push_back(j["event"].get<std::string>() + " " + j["key"].get<std::string>());
        }
        EXPECT_EQ(got, steps[k].events);
        if (!steps[k].events.empty()) ++with_events;
    }
    // One end of cycle for each cycle that had events, none for the others.
    EXPECT_EQ(sink.cycles, with_events);
}

TEST(HookEvents, Cycles) {
    Settings foreground;
    foreground.foreground = 1;
    // The daemon settings keep foreground at its default and set alarm_reset to 90, longer than
    // the 10 seconds between its two alarming cycles, yet the case still expects an alarm event in
    // each.
    Settings daemon;
    daemon.alarm_reset = 90;
    // In the zones case, cycle 2 alarms B before clearing A and the zone, which had no queries,
    // and cycle 3's 20 zone queries stay under 101 so the zone gets nothing more. In the memory
    // case, with room for two keys, C's alarm pushes out A, the first alarmed, so cycle 2 clears
    // only B and C is cleared in cycle 3.
    const struct {
        const char* what;
        Settings s;
        int32_t memory;
        std::vector<Step> steps;
    } cases[] = {
        {"alarm each cycle above, one clear when it falls, then nothing",
         foreground,
         16,
         {{{{kA, 500}, {kB, 50}}, {}, {"alarm 192.0.2.10"}},
          {{{kA, 500}}, {}, {"alarm 192.0.2.10"}},
          {{{kA, 100}}, {}, {"clear 192.0.2.10"}},
          {{}, {}, {}},
          {{{kA, 101}}, {}, {"alarm 192.0.2.10"}},
          {{}, {}, {"clear 192.0.2.10"}}}},
        {"daemon mode: the hold-off silences the lines, not the events",
         daemon,
         16,
         {{{{kA, 500}}, {}, {"alarm 192.0.2.10"}},
          {{{kA, 500}}, {}, {"alarm 192.0.2.10"}},
          {{}, {}, {"clear 192.0.2.10"}}}},
        {"zones after sources, clears after alarms",
         foreground,
         16,
         {{{{kA, 500}}, {{"example.co.uk.", 200}}, {"alarm 192.0.2.10", "alarm example.co.uk."}},
          {{{kB, 500}}, {}, {"alarm 198.51.100.7", "clear 192.0.2.10", "clear example.co.uk."}},
          {{}, {{"example.co.uk.", 20}}, {"clear 198.51.100.7"}}}},
        {"a full memory forgets the key alarmed longest ago: it gets no clear",
         foreground,
         2,
         {{{{kA, 500}, {kB, 500}}, {}, {"alarm 192.0.2.10", "alarm 198.51.100.7"}},
          {{{kC, 500}}, {}, {"alarm 203.0.113.99", "clear 198.51.100.7"}},
          {{}, {}, {"clear 203.0.113.99"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_steps(c.s, c.memory, c.steps);
    }
}

// ---------------------------------------------------------------- verified

constexpr uint32_t kClientIsn = 100;
// A client that truly saw the SYN-ACK acknowledges kServerIsn + 1; the server's SYN-ACK
// acknowledges kClientIsn + 1.
constexpr uint32_t kServerIsn = 5000;

// One frame to build and the capture time stamped on it.
struct Frame {
    test::FrameSpec layout;
    time_t at;
};

// A TCP segment from 10.1.2.<last> with no DNS message, so it only feeds the handshake tracking.
test::FrameSpec tcp_from_client(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t port = 40000,
                                uint8_t last = 3) {
    test::FrameSpec f;
    f.protocol = 6;
    f.src[3] = last;
    f.src_port = port;
    f.tcp_flags = flags;
    f.tcp_seq = seq;
    f.tcp_ack = ack;
    f.no_message = true;
    return f;
}
// Built as a client segment, then turned around: addresses swapped and ports set so it goes from
// port 53 back to the client.
test::FrameSpec syn_ack(uint32_t isn, uint32_t ack, uint16_t port = 40000, uint8_t last = 3) {
    test::FrameSpec f = tcp_from_client(kTcpSyn | kTcpAck, isn, ack, port, last);
    std::swap(f.src, f.dst);
    f.src_port = 53;
    f.dst_port = port;
    return f;
}
// Queries over UDP from 10.1.2.<last>: enough to alarm at -t 1 over 10 seconds.
std::vector<Frame> flood(time_t at, uint8_t last = 3) {
    std::vector<Frame> out;
    test::FrameSpec q;
    q.src[3] = last;
    for (int k = 0; k < 30; ++k) out.push_back({q, at});
    return out;
}
// SYN, SYN-ACK, then the client's ACK; client_ack decides whether that ACK matches the server's
// sequence number plus one.
std::vector<Frame> handshake(time_t at, uint32_t client_ack, uint16_t port = 40000,
                             uint8_t last = 3) {
    return {{tcp_from_client(kTcpSyn, kClientIsn, 0, port, last), at},
            {syn_ack(kServerIsn, kClientIsn + 1, port, last), at},
            {tcp_from_client(kTcpAck, kClientIsn + 1, client_ack, port, last), at}};
}
std::vector<Frame> operator+(std::vector<Frame> a, const std::vector<Frame>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HookEvents, VerifiedThroughTheFramePath) {
    const time_t t1 = kDay;
    const time_t t2 = kDay + 10;
    // Twenty half-open connections, one per port, each with its SYN-ACK but no final ACK from the
    // client.
    std::vector<Frame> syn_flood;
    for (uint16_t p = 0; p < 20; ++p) {
        syn_flood.push_back(
            {tcp_from_client(kTcpSyn, kClientIsn + p, 0, static_cast<uint16_t>(41000 + p)), t1});
        syn_flood.push_back(
            {syn_ack(kServerIsn + p, kClientIsn + p + 1, static_cast<uint16_t>(41000 + p)), t1});
    }
    // verified2 is checked only where cycle2 has frames. The guessed case acknowledges kServerIsn
    // + 7 instead of + 1; the previous-cycle case has only the three handshake frames in cycle 1,
    // so no alarm there, and its later queries on that connection still alarm unverified; in the
    // prefix case host .9 completes the handshake while host .3 floods, and the /24 key is
    // verified.
    const struct {
        const char* what;
        bool answers;  // -R; else -Q alone: only the server's SYN-ACKs are read
        int v4_prefix;
        std::vector<Frame> cycle1;
        std::vector<Frame> cycle2;
        std::optional<bool> verified1;  // none: no alarm
        std::optional<bool> verified2;
    } cases[] = {
        {"handshake acknowledged", true, 32, handshake(t1, kServerIsn + 1) + flood(t1), flood(t2),
         true, false},
        {"the same with -Q and without -R",
         false,
         32,
         handshake(t1, kServerIsn + 1) + flood(t1),
         {},
         true,
         false},
        {"guessed ack", true, 32, handshake(t1, kServerIsn + 7) + flood(t1), {}, false, false},
        {"ack of a SYN-ACK never seen",
         true,
         32,
         std::vector<Frame>{{tcp_from_client(kTcpSyn, kClientIsn, 0), t1},
                            {tcp_from_client(kTcpAck, kClientIsn + 1, kServerIsn + 1), t1}} +
             flood(t1),
         {},
         false,
         false},
        {"SYN flood", true, 32, syn_flood + flood(t1), {}, false, false},
        {"handshake in the previous cycle, queries on its connection now", true, 32,
         handshake(t1, kServerIsn + 1),
         std::vector<Frame>{{tcp_from_client(kTcpAck, kClientIsn + 1, kServerIsn + 1), t2}} +
             flood(t2),
         std::nullopt, false},
        {"one host of the prefix verifies it",
         true,
         24,
         handshake(t1, kServerIsn + 1, 40000, 9) + flood(t1, 3),
         {},
         true,
         false},
    };
    // Live, a message at a time, and as a replay counts: the table's lock
    // held from one cycle to the next.
    for (const bool held : {false, true}) {
        // Each case gets its own worker, table, cycle and sink, so nothing carries from one case
        // to the next.
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (held ? ", lock held" : ""));
            Settings s;
            s.foreground = 1;
            // Threshold 1 over the 10-second window: the 30-query flood alarms, the three
            // handshake frames alone do not.
            s.threshold = 1;
            s.bucket_count = 16;
            s.count_answers = c.answers ? 1 : 0;
            s.v4_prefix = c.v4_prefix;
            CaptureStats stats;
            Worker worker(s, LinkType::ethernet, stats, WatchedNetwork::everything(), 3, 5, 6);
            StatsCycle cycle(s, worker.table());
            Collect sink;
            // Sixteen is the memory of alarmed keys, as in the cycle tests.
            HookConsumer hook(s, 16, 1, sink);
            cycle.add_consumer(&hook);
            // The opening run at t1 starts the first window.
            cycle.run(t1);
            auto feed = [&](const std::vector<Frame>& frames) {
                std::optional<LockGuarded<Table>::Handle> lock;
                // When held, one handle is taken before the first frame and kept through the
                // flush, so frames are counted into the table it locks.
                if (held) lock.emplace(worker.table().lock());
                for (const Frame& f : frames) {
                    const auto bytes = test::build_frame(f.layout);
                    pcap_pkthdr h{};
                    h.ts.tv_sec = f.at;
                    // caplen equals len: the whole frame counts as captured.
                    h.caplen = h.len = static_cast<uint32_t>(bytes.size());
                    if (lock) {
                        worker.frame(&h, bytes.data(), **lock);
                    } else {
                        worker.frame(&h, bytes.data());
                    }
                }
                // What waits is counted, as after each of libpcap's
                // batches, or before a replay lets the lock go.
                if (lock) {
                    worker.flush(**lock);
                } else {
                    worker.flush();
                }
            };
            // A /32 key prints as the bare address, a /24 as the network with its prefix.
            const std::string key = c.v4_prefix == 24 ? "10.1.2.0/24" : "10.1.2.3";
            // Runs one cycle and returns the verified flag of the first alarm for this key, or
            // nullopt when that key raised no alarm.
            auto verified_in = [&](time_t at) -> std::optional<bool> {
                sink.lines.clear();
                cycle.run(at);
                for (const std::string& l : sink.lines) {
                    const auto j = nlohmann::json::parse(l);
                    if (j["event"] == "alarm" && j["key"] == key) return j["verified"].get<bool>();
                }
                return std::nullopt;
            };
            feed(c.cycle1);
            EXPECT_EQ(verified_in(t1 + 10), c.verified1);
            if (!c.cycle2.empty()) {
                feed(c.cycle2);
                EXPECT_EQ(verified_in(t2 + 10), c.verified2);
            }
        }
    }
}

}  // namespace
}  // namespace qv
