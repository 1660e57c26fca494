// Parsing speed on everyday links, and growth with input length on inputs shaped to provoke
// quadratic work (long paths, many dot segments, many "@", long hosts and queries). Each
// growth benchmark reports its fitted complexity, which should read O(N) except where its comment
// says otherwise.

#include "url/url.h"

#include <benchmark/benchmark.h>
#include <initializer_list>
#include <string>
#include <vector>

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

// Links that differ only in the host, so that the domain-to-ASCII step is most of the work. A
// host that fails to parse stops the benchmark: it would measure an early refusal instead of the
// full conversion.
void run_hosts(benchmark::State& state, std::initializer_list<std::string_view> hosts) {
    std::vector<std::string> links;
    for (auto host : hosts) {
        links.push_back("https://" + std::string(host) + "/a.png");
        if (!quorvel::url::parse(links.back())) {
            state.SkipWithError(("not a valid host: " + std::string(host)).c_str());
            return;
        }
    }
    for (auto _ : state) {
        for (const auto& link : links) {
            auto url = quorvel::url::parse(link);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links.size()));
}

void BM_ParseNonAsciiHosts(benchmark::State& state) {
    run_hosts(state, {
                         "b\xC3\xBC"
                         "cher.example",
                         "\xC5\xBC\xC3\xB3\xC5\x82w.sklep.pl",
                         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
                         "\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
                         "\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84.\xD8\xA5\xD8\xAE\xD8\xAA\xD8\xA8\xD8\xA7\xD8\xB1",
                         "www.STRASSE-\xC3\x9F"
                         "tra\xC3\x9F"
                         "e.de",
                         "\xEF\xBD\x97\xEF\xBD\x97\xEF\xBD\x97\xE3\x80\x82"
                         "example\xEF\xBC\x8E"
                         "com",
                     });
}
BENCHMARK(BM_ParseNonAsciiHosts);

void BM_ParseAsciiHosts(benchmark::State& state) {
    run_hosts(state,
              {"example.com", "Images.Example.ORG", "cdn-01.static.example.net", "xn--bcher-kva.example",
               "a.b.c.d.e.f.example", "localhost", "very-long-label-for-a-host-name-in-a-link.example"});
}
BENCHMARK(BM_ParseAsciiHosts);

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
void BM_GrowNonAsciiHostLabels(benchmark::State& state) {
    run_growth(state, "https://" + repeat("\xC5\xBC\xC3\xB3\xC5\x82w.", state.range(0)) + "example/");
}
// One letter and a run of combining marks of two classes (above, below) as the host: putting them
// into canonical order inside the domain-to-ASCII step (ICU's) takes time that grows with the
// square of the run, so this row reads O(N^2). Together with the many labels above, the reason the
// image download refuses a redirect target longer than 16 KiB before parsing it.
void BM_GrowCombiningMarksInHost(benchmark::State& state) {
    run_growth(state, "https://a" + repeat("\xCC\x81\xCC\x96", state.range(0)) + "/");
}

BENCHMARK(BM_GrowPathSegments)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowDotSegments)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowAtSigns)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowHostLabels)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowQueryToEncode)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowOpaquePath)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowNonAsciiHostLabels)->RangeMultiplier(4)->Range(64, 65536)->Complexity();
BENCHMARK(BM_GrowCombiningMarksInHost)->RangeMultiplier(4)->Range(64, 16384)->Complexity();

} // namespace

BENCHMARK_MAIN();
