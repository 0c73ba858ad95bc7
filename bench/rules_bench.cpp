// drelk-client's rules with 100,000 lines, as a large rules_file gives them: how many
// rules load per second, and what one match costs (a name several labels deep, an
// IPv4 and an IPv6 address, hits and misses), against the goal of under a microsecond.
//   build/release/bench/rules_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/rules.h"
#include "log/log.h"

namespace {

constexpr int kRules = 100000;

// 70% domains, 24% IPv4 prefixes of lengths 8 to 32, 5% IPv6 prefixes, a few keywords
// and ports, "proxy all" last: the shape of the public lists users load.
const std::string& rules_text() {
    static const std::string text = [] {
        std::string out;
        uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        for (int i = 0; i < kRules - 1; ++i) {
            const int kind = i % 100;
            char line[128];
            if (kind < 70) {
                std::snprintf(line, sizeof line, "direct domain:site%d.example%d.com\n", i, i % 50);
            } else if (kind < 94) {
                const unsigned length = 8 + next() % 25;
                std::snprintf(line, sizeof line, "direct ip:%u.%u.%u.%u/%u\n", 1 + next() % 223, next() % 256,
                              next() % 256, next() % 256, length);
            } else if (kind < 99) {
                std::snprintf(line, sizeof line, "block ip:2001:db8:%x:%x::/%u\n", next() % 65536, next() % 65536,
                              32 + next() % 33);
            } else if (i % 200 == 99) {
                std::snprintf(line, sizeof line, "block keyword:tracker%d\n", i);
            } else {
                std::snprintf(line, sizeof line, "block port:%d\n", 10000 + i % 1000);
            }
            out += line;
        }
        out += "proxy all\n";
        return out;
    }();
    return text;
}

const dk_rules* loaded() {
    static dk_rules_ptr rules = [] {
        dk_rules_ptr r = dk_rules_new();
        dk_rules_add_text(r.get(), rules_text(), "bench", "bench");
        return r;
    }();
    return rules.get();
}

void BM_Load100k(benchmark::State& state) {
    const std::string& text = rules_text();
    for (auto _ : state) {
        dk_rules_ptr rules = dk_rules_new();
        dk_rules_add_text(rules.get(), text, "bench", "bench");
        benchmark::DoNotOptimize(rules.get());
    }
    state.SetItemsProcessed(state.iterations() * kRules);  // items/s: rules loaded per second
}
BENCHMARK(BM_Load100k)->Unit(benchmark::kMillisecond);

void BM_MatchName(benchmark::State& state) {
    const dk_rules* rules = loaded();
    // A hit three labels under a listed domain, and a miss of as many labels.
    const std::string host = state.range(0) ? "a.b.www.site700.example0.com" : "a.b.www.nowhere.example.org";
    for (auto _ : state) benchmark::DoNotOptimize(dk_rules_match(rules, host, 443));
}
BENCHMARK(BM_MatchName)->Arg(1)->Arg(0);

void BM_MatchAddress(benchmark::State& state) {
    const dk_rules* rules = loaded();
    const char* hosts[] = {"203.0.113.77", "2001:db8:1234:5678::1", "192.168.1.1"};
    const char* host = hosts[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(dk_rules_match(rules, host, 443));
}
BENCHMARK(BM_MatchAddress)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
    dk_log_set_mask(DK_LOG_ERR);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
