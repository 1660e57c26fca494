// What the file-access plugin costs over the bare system calls: a whole-file read and a
// whole-file replace through the scope check, against read(2) and write(2)+rename(2) alone.

#include "files/scope.h"
#include "files/test_support.h"
#include "shell/fs_plugin.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

using quorvel::files::testing::TempFolder;
namespace fs = std::filesystem;

struct Setup {
    TempFolder temp;
    fs::path folder = temp.make_dir("akta/sprawa/plansze");
    quorvel::files::FsScope scope;
    quorvel::shell::FsHandles handles;
    Setup() { (void)scope.allow_directory(temp.path() / "akta"); }
};

quorvel::app::CommandCall call(std::string name, nlohmann::json args,
                               std::vector<quorvel::app::Header> headers = {}) {
    return {std::move(name), quorvel::app::JsonPayload{std::move(args)}, std::move(headers), nullptr};
}

void BM_PluginReadFile(benchmark::State& state) {
    Setup setup;
    const fs::path file =
        setup.temp.make_file("akta/sprawa/plansze/film.mp4", std::string(state.range(0), 'v'));
    const auto request = call("fs.read_file", {{"path", file.string()}});
    for (auto _ : state)
        benchmark::DoNotOptimize(quorvel::shell::run_fs_operation(setup.scope, setup.handles, request));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BareReadFile(benchmark::State& state) {
    Setup setup;
    const fs::path file =
        setup.temp.make_file("akta/sprawa/plansze/film.mp4", std::string(state.range(0), 'v'));
    for (auto _ : state) {
        std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)));
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PluginWriteRecord(benchmark::State& state) {
    Setup setup;
    const std::string record(static_cast<size_t>(state.range(0)), 'j');
    const auto request =
        call("fs.write_text_file", {{"path", (setup.folder / "a.json").string()}, {"data", record}});
    for (auto _ : state)
        benchmark::DoNotOptimize(quorvel::shell::run_fs_operation(setup.scope, setup.handles, request));
}

void BM_BareWriteRecord(benchmark::State& state) {
    Setup setup;
    const std::string record(static_cast<size_t>(state.range(0)), 'j');
    const fs::path target = setup.folder / "a.json";
    const fs::path sibling = setup.folder / ".a.json.tmp";
    for (auto _ : state) {
        const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
        ::close(fd);
        ::rename(sibling.c_str(), target.c_str());
    }
}

void BM_ScopeResolve(benchmark::State& state) {
    Setup setup;
    for (int i = 0; i < state.range(0); ++i)
        (void)setup.scope.allow_directory(setup.temp.path() / ("inne-" + std::to_string(i)));
    const fs::path path = setup.folder / "a.json";
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.scope.resolve(path));
}

} // namespace

BENCHMARK(BM_PluginReadFile)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_BareReadFile)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_PluginWriteRecord)->Arg(2 << 10);
BENCHMARK(BM_BareWriteRecord)->Arg(2 << 10);
BENCHMARK(BM_ScopeResolve)->Arg(1)->Arg(100);
BENCHMARK_MAIN();
