// Speed and memory of the image download against a loopback server, next to the curl program
// fetching the same URL. Prints the figures; run it by hand on a quiet machine:
//   build/src/fetch/fetch_benchmark [rounds]
#include "fetch/image_download.h"
#include "fetch/testing/raw_http_server.h"
#include "fetch/testing/thread_executor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace quorvel::fetch;
using Clock = std::chrono::steady_clock;

namespace {

// Answers 200 with a Content-Length of `size`, then streams the body in slices of one 1 MiB block
// and stops when a send fails.
testing::Handler image_of(uint64_t size) {
    return [size](const testing::Request&, testing::Connection& connection) {
        if (!connection.send(testing::response(
                200, {"Content-Type: image/png", "Content-Length: " + std::to_string(size)})))
            return;
        // Built once for every call. A 100,000,000-byte body goes out as 95 full blocks and a
        // final 385,280-byte slice.
        static const std::string block(1 << 20, 'x');
        for (uint64_t sent = 0; sent < size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
            if (!connection.send(std::string_view(block).substr(0, n)))
                return;
            sent += n;
        }
    };
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Linux reports ru_maxrss in KiB, which is why the figures below are divided by 1024; as a peak,
// it only grows.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    auto server = testing::RawHttpServer::start();
    if (!server) {
        std::fprintf(stderr, "server: %s\n", server.error().text().c_str());
        return 1;
    }
    constexpr uint64_t big = 100'000'000;
    constexpr uint64_t ten = 10'000'000;
    (*server)->route("/big.png", image_of(big));
    (*server)->route("/ten.png", image_of(ten));
    testing::ThreadExecutor executor;
    // The executor must be set, because fetch_image_bytes asserts it.
    FetchOptions options;
    options.executor = &executor;
    const std::string big_url = (*server)->origin() + "/big.png";

    const long rss_before = peak_rss_kib();
    // Starts at 1e9 seconds, so the first round always replaces it and the best round remains.
    double ours = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        auto answer = fetch_image_bytes(big_url, options);
        const double took = seconds_since(start);
        // An answer starts with the media-type and URL lines, so a complete one is longer than the
        // body itself.
        if (!answer || answer->size() < big) {
            std::fprintf(stderr, "download failed: %s\n", answer ? "short" : answer.error().text().c_str());
            return 1;
        }
        ours = std::min(ours, took);
    }
    const long rss_after = peak_rss_kib();

    double theirs = 1e9;
    // The URL is in single quotes for the shell, and curl writes the body to /dev/null.
    const std::string command = "curl -s -o /dev/null '" + big_url + "'";
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        theirs = std::min(theirs, seconds_since(start));
    }

    std::printf(
        "100 MB download, best of %d: %.1f ms; curl -o /dev/null: %.1f ms; ratio %.2f (goal <= 1.20)\n",
        rounds, ours * 1e3, theirs * 1e3, ours / theirs);
    // Overhead is the peak after the rounds minus the body, which is about 95.4 MiB for
    // 100,000,000 bytes.
    std::printf("peak RSS: %.1f MiB before, %.1f MiB after; body %.1f MiB; overhead over body %.1f MiB (goal "
                "<= 16)\n",
                rss_before / 1024.0, rss_after / 1024.0, big / 1048576.0,
                rss_after / 1024.0 - big / 1048576.0);

    const std::string ten_url = (*server)->origin() + "/ten.png";
    const auto start = Clock::now();
    // Eight downloads run on their own threads and share `options` by reference; each reports
    // whether its answer was longer than the body and how long it took.
    std::vector<std::future<std::pair<bool, double>>> downloads;
    for (int i = 0; i < 8; ++i) {
        downloads.push_back(std::async(std::launch::async, [&] {
            const auto mine = Clock::now();
            auto answer = fetch_image_bytes(ten_url, options);
            return std::pair{answer && answer->size() > ten, seconds_since(mine)};
        }));
    }
    int succeeded = 0;
    double slowest = 0;
    for (auto& download : downloads) {
        const auto [ok, took] = download.get();
        succeeded += ok;
        slowest = std::max(slowest, took);
    }
    std::printf("8 concurrent 10 MB downloads: %d of 8 answered in full, slowest %.1f ms, all %.1f ms\n",
                succeeded, slowest * 1e3, seconds_since(start) * 1e3);
    // Gives exit status 0 only when all eight downloads came back complete.
    return succeeded == 8 ? 0 : 1;
}
