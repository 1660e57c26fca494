// Parsing speed on everyday links, and growth with input length on inputs shaped to provoke
// quadratic work (long paths, many dot segments, many "@", long hosts and queries). Each
// growth benchmark reports its fitted complexity, which should read O(N).

#include "url/url.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

void BM_ParseEverydayLinks(benchmark::State& state) {
    const std::string_view links[] = {
        "https://example.com/",
        "https://images.example.org/photos/2026/12/board-snapshot.png?size=large&v=3#top",
        "http://user:secret@192.168.10.20:8080/api/v1/items?id=42",
        "https://b\xC3\xBC"
        "cher.example/katalog/\xC5\xBC\xC3\xB3\xC5\x82w.jpg",
        "file:///home/user/Dokumenty/akta/sprawa%201/zdj\xC4\x99"
        "cie.png",
        "mailto:kontakt@example.pl?subject=Akta",
        "http://[2001:db8::1]/index.html",
    };
    size_t bytes = 0;
    for (auto _ : state) {
        for (auto link : links) {
            auto url = quorvel::url::parse(link);
            benchmark::DoNotOptimize(url);
            bytes += link.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseEverydayLinks);

void BM_ParseRelativeToBase(benchmark::State& state) {
    const auto base = *quorvel::url::parse("https://example.com/a/b/c/d/e/f?q#h");
    for (auto _ : state) {
        auto url = quorvel::url::parse("../../g/./h/../i.png?x=1", &base);
        benchmark::DoNotOptimize(url);
    }
}
BENCHMARK(BM_ParseRelativeToBase);

void run_growth(benchmark::State& state, const std::string& input) {
    for (auto _ : state) {
        auto url = quorvel::url::parse(input);
        benchmark::DoNotOptimize(url);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

std::string repeat(std::string_view piece, int64_t times) {
    std::string out;
    for (int64_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

void BM_GrowPathSegments(benchmark::State& state) {
    run_growth(state, "https://example.com" + repeat("/seg", state.range(0)));
}
void BM_GrowDotSegments(benchmark::State& state) {
    run_growth(state, "https://example.com/" + repeat("a/../%2e%2E/./", state.range(0)));
}
void BM_GrowAtSigns(benchmark::State& state) {
    run_growth(state, "https://" + repeat("u:p@", state.range(0)) + "example.com/");
}
void BM_GrowHostLabels(benchmark::State& state) {
    run_growth(state, "https://" + repeat("label.", state.range(0)) + "example/");
}
void BM_GrowQueryToEncode(benchmark::State& state) {
    run_growth(state, "https://example.com/?" + repeat("a b'\"<>", state.range(0)));
}
void BM_GrowOpaquePath(benchmark::State& state) {
    run_growth(state, "data:" + repeat("x ?", state.range(0)));
}

BENCHMARK(BM_GrowPathSegments)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowDotSegments)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowAtSigns)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowHostLabels)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowQueryToEncode)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowOpaquePath)->RangeMultiplier(4)->Range(64, 65536)->Complexity();

} // namespace

BENCHMARK_MAIN();
