// Peak memory of a 100 MB "save_file" against the body's size, through the command's own body
// with a dialog that answers at once. Prints the figures; run it by hand on a quiet machine:
//   build/src/files/files_saving_bench [folder]
// The folder (default: the system's temporary folder) decides which file system is written to.
#include "files/commands.h"
#include "files/test_support.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

using namespace quorvel;
using namespace quorvel::files;
namespace fs = std::filesystem;

namespace {

long peak_rss_kib() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path target = folder / ("quorvel-saving-bench-" + std::to_string(::getpid()) + ".zip");
    constexpr size_t BODY_SIZE = 100'000'000;

    SharedRegistry registry;
    FsScope fs_scope;
    AssetScope asset_scope;
    // The dialog answers at once, from inside the call, as one shown and closed in no time would.
    files::testing::FakeDialogs dialogs;
    dialogs.answer = Result<fs::path>(target);
    files::testing::FakeOpener opener;
    files::testing::ThreadExecutor executor;
    FileServices services{registry, fs_scope, asset_scope, dialogs, opener, executor};

    const long before_kib = peak_rss_kib();
    // The body as the dispatcher hands it over: the request's bytes, moved into the command.
    std::vector<uint8_t> body(BODY_SIZE);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 2654435761u >> 24);

    std::mutex mutex;
    std::condition_variable answered;
    std::optional<CommandAnswer> answer;
    const auto start = std::chrono::steady_clock::now();
    save_file(services, std::move(body), {{"x-file-name", "eksport.zip"}}, [&](CommandAnswer result) {
        std::lock_guard lock(mutex);
        answer = std::move(result);
        answered.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return answer.has_value(); });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after_kib = peak_rss_kib();

    std::error_code ignored;
    const auto written = fs::file_size(target, ignored);
    fs::remove(target, ignored);
    if (!*answer) {
        std::printf("save failed: %s\n", answer->error().text().c_str());
        return 1;
    }
    const double body_mib = BODY_SIZE / 1048576.0;
    const double growth_mib = (after_kib - before_kib) / 1024.0;
    std::printf("save_file of %zu bytes to %s: %zu bytes written in %.2f s (flushed)\n", BODY_SIZE,
                folder.c_str(), static_cast<size_t>(written), seconds);
    std::printf("peak RSS: %.1f MiB before the body, %.1f MiB after the save; growth %.1f MiB = %.2fx the "
                "body (%.1f MiB)\n",
                before_kib / 1024.0, after_kib / 1024.0, growth_mib, growth_mib / body_mib, body_mib);
    return 0;
}
