// What the file-access plugin costs: reads, whole-file writes and listings of small files through
// the plugin against the bare system calls, a write in place against one through a new file, and
// the peak memory of a 100 MB whole-file write against the size of its body. Run it on an idle
// machine; run it with TMPDIR on a tmpfs as well to see the plugin's own work without the cost of
// flushing to a disk.

#include "files/scope.h"
#include "files/test_support.h"
#include "shell/fs_plugin.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

using quorvel::files::testing::TempFolder;
namespace fs = std::filesystem;
namespace app = quorvel::app;

struct Setup {
    TempFolder temp;
    fs::path folder = temp.make_dir("akta/sprawa/plansze");
    quorvel::files::FsScope scope;
    quorvel::shell::FsHandles handles;
    Setup() { (void)scope.allow_directory(temp.path() / "akta"); }

    app::Answer run(const app::CommandCall& request) {
        return quorvel::shell::run_fs_operation(scope, handles, request);
    }
};

app::CommandCall call(std::string name, nlohmann::json args) {
    return {std::move(name), app::JsonPayload{std::move(args)}, {}, nullptr};
}

void check(benchmark::State& state, const app::Answer& answer) {
    if (const auto* error = std::get_if<app::ErrorAnswer>(&answer))
        state.SkipWithError(error->text.c_str());
}

// Times one call through the plugin, once it is known to succeed.
void time_calls(benchmark::State& state, Setup& setup, const app::CommandCall& request) {
    check(state, setup.run(request));
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.run(request));
}

void BM_PluginReadFile(benchmark::State& state) {
    Setup setup;
    const fs::path file =
        setup.temp.make_file("akta/sprawa/plansze/film.mp4", std::string(state.range(0), 'v'));
    const auto request = call("fs.read_file", {{"path", file.string()}});
    time_calls(state, setup, request);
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

void BM_PluginExists(benchmark::State& state) {
    Setup setup;
    const fs::path file = setup.temp.make_file("akta/sprawa/plansze/a.json", "{}");
    const auto request = call("fs.exists", {{"path", file.string()}});
    time_calls(state, setup, request);
}

void BM_PluginWriteRecord(benchmark::State& state) {
    Setup setup;
    const std::string record(static_cast<size_t>(state.range(0)), 'j');
    const auto request =
        call("fs.write_text_file", {{"path", (setup.folder / "a.json").string()}, {"data", record}});
    time_calls(state, setup, request);
}

// The same save of a file that has a second name, which is written in place: a copy of the old body
// beside it, flushed, then the new body into the file, flushed, then the copy removed.
void BM_PluginWriteRecordInPlace(benchmark::State& state) {
    Setup setup;
    const std::string record(static_cast<size_t>(state.range(0)), 'j');
    const fs::path target = setup.temp.make_file("akta/sprawa/plansze/a.json", record);
    fs::create_hard_link(target, setup.folder / "a-druga-nazwa.json");
    const auto request = call("fs.write_text_file", {{"path", target.string()}, {"data", record}});
    time_calls(state, setup, request);
}

// The bare form of a durable replace: write a sibling, flush it, rename it, flush the folder.
void BM_BareWriteRecord(benchmark::State& state) {
    Setup setup;
    const std::string record(static_cast<size_t>(state.range(0)), 'j');
    const fs::path target = setup.folder / "a.json";
    const fs::path sibling = setup.folder / ".a.json.tmp";
    const int folder = ::open(setup.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
        if (state.range(1))
            ::fsync(fd);
        ::close(fd);
        ::rename(sibling.c_str(), target.c_str());
        if (state.range(1))
            ::fsync(folder);
    }
    ::close(folder);
}

// A folder of `count` small boards to list.
void make_boards(Setup& setup, int64_t count) {
    for (int64_t i = 0; i < count; ++i)
        setup.temp.make_file("akta/sprawa/plansze/plansza-" + std::to_string(i) + ".json", "{}");
}

void BM_PluginListFolder(benchmark::State& state) {
    Setup setup;
    make_boards(setup, state.range(0));
    const auto request = call("fs.read_dir", {{"path", setup.folder.string()}});
    time_calls(state, setup, request);
}

void BM_BareListFolder(benchmark::State& state) {
    Setup setup;
    make_boards(setup, state.range(0));
    for (auto _ : state) {
        std::vector<std::string> names;
        DIR* dir = ::opendir(setup.folder.c_str());
        while (dirent* entry = ::readdir(dir))
            names.emplace_back(entry->d_name);
        ::closedir(dir);
        benchmark::DoNotOptimize(names);
    }
}

void BM_PluginCopyFile(benchmark::State& state) {
    Setup setup;
    const fs::path source =
        setup.temp.make_file("akta/sprawa/plansze/a.json", std::string(state.range(0), 'c'));
    const auto request =
        call("fs.copy_file", {{"fromPath", source.string()}, {"toPath", (setup.folder / "b.json").string()}});
    time_calls(state, setup, request);
}

void BM_ScopeLocate(benchmark::State& state) {
    Setup setup;
    for (int i = 0; i < state.range(0); ++i)
        (void)setup.scope.allow_directory(setup.temp.make_dir("inne-" + std::to_string(i)));
    const fs::path path = setup.folder / "a.json";
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.scope.locate(path));
}

// The process's resident memory in bytes, now ("VmRSS") or at its peak ("VmHWM").
int64_t resident(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoll(line.substr(std::strlen(field) + 1)) * 1024;
    }
    return -1;
}

// One whole-file write of a 100 MB raw body. The peak is reset first ("5" to clear_refs), so the
// counters show what the write itself holds beyond the body that is already in memory.
void BM_PluginWrite100MB(benchmark::State& state) {
    Setup setup;
    constexpr size_t SIZE = 100 * 1000 * 1000;
    app::CommandCall request{"fs.write_file",
                             app::RawPayload{app::Bytes(SIZE, 'w')},
                             {{"x-fs-path", (setup.folder / "film.mp4").string()}},
                             nullptr};
    int64_t extra = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const int64_t before = resident("VmRSS:");
        check(state, setup.run(request));
        extra = std::max(extra, resident("VmHWM:") - before);
    }
    state.counters["body_MB"] = double(SIZE) / 1e6;
    state.counters["peak_over_body_MB"] = double(extra) / 1e6;
    state.counters["peak_over_body_ratio"] = double(extra) / double(SIZE);
    state.SetBytesProcessed(state.iterations() * int64_t(SIZE));
}

} // namespace

BENCHMARK(BM_PluginReadFile)->Arg(2 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_BareReadFile)->Arg(2 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_PluginExists);
BENCHMARK(BM_PluginWriteRecord)->Arg(2 << 10);
BENCHMARK(BM_PluginWriteRecordInPlace)->Arg(2 << 10);
BENCHMARK(BM_BareWriteRecord)->Args({2 << 10, 0})->Args({2 << 10, 1});
BENCHMARK(BM_PluginListFolder)->Arg(20);
BENCHMARK(BM_BareListFolder)->Arg(20);
BENCHMARK(BM_PluginCopyFile)->Arg(2 << 10);
BENCHMARK(BM_ScopeLocate)->Arg(1)->Arg(100);
BENCHMARK(BM_PluginWrite100MB)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
