/*
 * Tests the folder-permission record: loading it from every kind of file content and from no file,
 * a pipe, a folder or a disk that refuses writes, checking both the fields read and the exact
 * bytes written back; saving it, including into a file shared with a group; the SharedRegistry's
 * publish-then-write order, with the file system held and under many threads; removal of stale
 * temporary siblings; serialization of path bytes; and installation ids. Each case runs in a
 * TempFolder of its own, with helpers that read and write raw bytes. FileWorkThreads is the
 * Executor for the SharedRegistry tests, running each piece of file work on its own thread,
 * optionally held back until released.
 */
#include "base/test_attributes.h"
#include "base/test_user.h"
#include "registry/registry.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Owns a uniquely named folder under the system temporary folder for the life of one case, so
// cases never see each other's files.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string whose data() is passed.
        std::string pattern = (fs::temp_directory_path() / "registry-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder() {
        // The error_code overload keeps a failed cleanup from throwing out of a destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// Binary mode and an explicit size let NUL bytes, CR and invalid UTF-8 reach the disk unchanged;
// missing parent folders are created first.
void write_file(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Anything that is not a regular file (nothing, a folder, a pipe) gives nullopt, so "no file"
// differs from an empty file, and a pipe is never opened.
std::optional<std::string> read_file(const fs::path& file) {
    if (!fs::is_regular_file(file))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes after the inserted text, so a replacement containing `from` cannot loop; e.g.
// "{id}" to "m" in FRESH_FILE changes only the machine value.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Lower-case with no leading zeros, the same form as the pid part of an installation id: 1000
// gives "3e8".
std::string hex(uint32_t value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// A fresh installation id names this process and a moment between `before` and `after`.
void expect_fresh_id(const std::string& id, system_clock::time_point before, system_clock::time_point after) {
    // The id is split at its first dash: nanoseconds before it, pid after it.
    const size_t dash = id.find('-');
    ASSERT_NE(dash, std::string::npos) << id;
    EXPECT_EQ(id.substr(dash + 1), hex(static_cast<uint32_t>(::getpid())));
    const std::string nanos = id.substr(0, dash);
    ASSERT_FALSE(nanos.empty());
    // A fresh id made while the test runs is after 1970, so its nanosecond part is nonzero and
    // must not start with '0'.
    EXPECT_NE(nanos[0], '0') << "no leading zeros: " << id;
    EXPECT_EQ(nanos.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Parsed as unsigned hex and cast to signed to compare with the nanosecond counts of the two
    // bounds taken around the load.
    const auto at = static_cast<int64_t>(std::stoull(nanos, nullptr, 16));
    EXPECT_GE(at, duration_cast<nanoseconds>(before.time_since_epoch()).count());
    EXPECT_LE(at, duration_cast<nanoseconds>(after.time_since_epoch()).count());
}

// Loads with the process's file-size limit lowered to `bytes`, so that writing the record fails
// half-way as on a full disk.
Registry load_with_file_size_limit(const fs::path& file, rlim_t bytes) {
    // The limits are saved so they can be restored after the load, whatever it did.
    struct rlimit saved {};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0)
        throw std::runtime_error("getrlimit failed");
    // SIGXFSZ would otherwise end the process at the first write past the limit; ignored, the
    // write fails with EFBIG instead.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered: restoring it stays possible without privileges, since the
    // hard limit is untouched.
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // At 8 bytes no serialized record fits, so every write of the load fails part-way.
    Registry registry = Registry::load(file);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    return registry;
}

// An empty record's exact bytes: keys sorted, two-space indent, "root" null, no final newline.
constexpr std::string_view FRESH_FILE =
    "{\n  \"granted\": [],\n  \"machine\": \"{id}\",\n  \"root\": null\n}";

TEST(RegistryLoad, ReadsWhatItCanAndWritesTheRecordBack) {
    // Every member has a default, so a row names only what differs from a plain load of an absent
    // file.
    struct Row {
        std::string name = {};
        std::optional<std::string> input = {}; // the file's text; nullopt: no file
        std::vector<std::string> granted = {};
        std::optional<std::string> machine = {}; // nullopt: a fresh installation id
        std::optional<std::string> root = {};
        // The file's bytes afterwards ("{id}" stands for the fresh id); nullopt: no file.
        std::optional<std::string> written = {};
        // Rarer situations around the file.
        std::string relative = "app/uprawnienia-folderow.json";
        std::optional<std::string> planted_sibling = {}; // a link at "json.tmp" to a file holding this
        std::string blocking_file = {};                  // created as a regular file before the load
        bool write_fails = false;                        // the file-size limit stops every write
        bool record_is_folder = false;
    };
    const std::string fresh(FRESH_FILE);
    // Already in the exact written form, so a load that writes it back must leave it byte-for-byte
    // unchanged.
    const std::string kept_file =
        "{\n  \"granted\": [\n    \"/home/a\"\n  ],\n  \"machine\": \"m\",\n  \"root\": \"/home/a\"\n}";
    const Row rows[] = {
        {.name = "first start: no file and no folder",
         .input = std::nullopt,
         .written = fresh,
         .relative = "new/deeper/uprawnienia-folderow.json"},
        {.name = "full record",
         .input = kept_file,
         .granted = {"/home/a"},
         .machine = "m",
         .root = "/home/a",
         .written = kept_file},
        {.name = "top level is an array", .input = R"(["/a", "/b"])", .written = fresh},
        {.name = "top level is a number", .input = "42", .written = fresh},
        {.name = "top level is null", .input = "null", .written = fresh},
        {.name = "object without the three keys",
         .input = R"({"Granted": ["/a"], "ROOT": "/a"})",
         .written = fresh},
        {.name = "empty file", .input = "", .written = fresh},
        {.name = "malformed JSON", .input = R"({"granted": ["/a"], "machine": "m")", .written = fresh},
        {.name = "text after the value", .input = R"({"machine": "m"} {})", .written = fresh},
        {.name = "a NUL byte and junk after the value",
         .input = std::string("{\"machine\": \"m\"}\0junk", 20),
         .written = fresh},
        {.name = "a NUL byte alone after the value",
         .input = std::string("{\"machine\": \"m\"}\0", 17),
         .written = fresh},
        {.name = "byte order mark is not white space",
         .input = "\xEF\xBB\xBF{\"machine\": \"m\"}",
         .written = fresh},
        {.name = "white space around the value",
         .input = " \t\r\n{\"machine\": \"m\"}\n\n",
         .machine = "m",
         .written = replace_all(fresh, "{id}", "m")},
        {.name = "not valid UTF-8",
         .input = "{\"granted\": [\"/x\xFF\"], \"machine\": \"m\", \"root\": \"/r\"}",
         .written = fresh},
        {.name = "escaped lone surrogate", .input = R"({"machine": "\ud800"})", .written = fresh},
        {.name = "granted keeps only strings, in order",
         .input =
             R"({"granted": [1, "/a", {"p": "/x"}, null, "/b", ["/c"], true], "machine": "m", "root": null})",
         .granted = {"/a", "/b"},
         .machine = "m",
         .written = "{\n  \"granted\": [\n    \"/a\",\n    \"/b\"\n  ],\n  \"machine\": \"m\",\n  \"root\": "
                    "null\n}"},
        {.name = "granted keeps duplicates",
         .input = R"({"granted": ["/a", "/a"], "machine": "m"})",
         .granted = {"/a", "/a"},
         .machine = "m",
         .written = "{\n  \"granted\": [\n    \"/a\",\n    \"/a\"\n  ],\n  \"machine\": \"m\",\n  \"root\": "
                    "null\n}"},
        {.name = "deeply nested arrays in granted",
         .input = "{\"granted\": [\"/a\", " + std::string(100000, '[') + std::string(100000, ']') +
                  "], \"machine\": \"m\"}",
         .granted = {"/a"},
         .machine = "m",
         .written = "{\n  \"granted\": [\n    \"/a\"\n  ],\n  \"machine\": \"m\",\n  \"root\": null\n}"},
        {.name = "granted that is not an array",
         .input = R"({"granted": "/a", "machine": "m"})",
         .machine = "m",
         .written = replace_all(fresh, "{id}", "m")},
        {.name = "root holding a number",
         .input = R"({"machine": "m", "root": 7})",
         .machine = "m",
         .written = replace_all(fresh, "{id}", "m")},
        {.name = "root holding an object",
         .input = R"({"machine": "m", "root": {"p": "/a"}})",
         .machine = "m",
         .written = replace_all(fresh, "{id}", "m")},
        {.name = "root holding an empty string",
         .input = R"({"machine": "m", "root": ""})",
         .machine = "m",
         .root = "",
         .written = "{\n  \"granted\": [],\n  \"machine\": \"m\",\n  \"root\": \"\"\n}"},
        {.name = "machine holding an empty string",
         .input = R"({"machine": ""})",
         .machine = "",
         .written = replace_all(fresh, "{id}", "")},
        {.name = "machine holding a number",
         .input = R"({"machine": 5, "root": "/r"})",
         .root = "/r",
         .written = replace_all(fresh, "null", "\"/r\"")},
        {.name = "extra key is dropped",
         .input = R"({"zz": 1, "granted": [], "machine": "m", "root": null, "a": []})",
         .machine = "m",
         .written = replace_all(fresh, "{id}", "m")},
        {.name = "keys in any order are written sorted",
         .input = R"({"root": "/r", "machine": "m", "granted": ["/g"]})",
         .granted = {"/g"},
         .machine = "m",
         .root = "/r",
         .written = "{\n  \"granted\": [\n    \"/g\"\n  ],\n  \"machine\": \"m\",\n  \"root\": \"/r\"\n}"},
        {.name = "escapes and non-ASCII text",
         .input =
             R"({"granted": ["/a\"b\\c\/d", "/\u0001\b\f\n\r\t\u001f\u007f", "/Zażółć gęślą jaźń 😀"], "machine": "m\u0000", "root": "/ść"})",
         .granted = {"/a\"b\\c/d", "/\x01\b\f\n\r\t\x1F\x7F", "/Zażółć gęślą jaźń 😀"},
         .machine = std::string("m\0", 2),
         .root = "/ść",
         .written =
             "{\n  \"granted\": [\n    \"/a\\\"b\\\\c/d\",\n    \"/\\u0001\\b\\f\\n\\r\\t\\u001f\x7F\",\n"
             "    \"/Zażółć gęślą jaźń 😀\"\n  ],\n  \"machine\": \"m\\u0000\",\n  \"root\": \"/ść\"\n}"},
        {.name = "a link planted at the old sibling name is not written through",
         .input = kept_file,
         .granted = {"/home/a"},
         .machine = "m",
         .root = "/home/a",
         .written = kept_file,
         .planted_sibling = "not the record's"},
        {.name = "folder cannot be created: parent is a regular file",
         .input = std::nullopt,
         .written = std::nullopt,
         .relative = "blocker/uprawnienia-folderow.json",
         .blocking_file = "blocker"},
        {.name = "sibling cannot be written: previous file stays",
         .input = R"({"machine": "m", "zz": 1})",
         .machine = "m",
         .written = R"({"machine": "m", "zz": 1})",
         .write_fails = true},
        {.name = "rename fails: record is a folder",
         .input = std::nullopt,
         .written = std::nullopt,
         .record_is_folder = true},
    };
    // Each row gets a new TempFolder, so files planted for one row never reach the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder temp;
        const fs::path file = temp.path() / row.relative;
        const fs::path planted = temp.path() / "planted.txt";
        if (row.input)
            write_file(file, *row.input);
        if (row.planted_sibling) {
            write_file(planted, *row.planted_sibling);
            // The link sits at the record's name plus ".tmp"; the check on planted.txt below shows
            // that the load did not write through it.
            fs::create_symlink(planted, file.string() + ".tmp");
        }
        if (!row.blocking_file.empty())
            write_file(temp.path() / row.blocking_file, "x");
        // A non-empty folder at the record's name cannot be replaced by a file, so the final
        // rename of the save fails.
        if (row.record_is_folder)
            fs::create_directories(file / "inside");

        const auto before = system_clock::now();
        // Both paths go through Registry::load; the limited one differs only in that writes fail.
        const Registry registry = row.write_fails ? load_with_file_size_limit(file, 8) : Registry::load(file);
        const auto after = system_clock::now();

        EXPECT_EQ(registry.file, file);
        std::vector<std::string> granted;
        for (const auto& path : registry.granted)
            granted.push_back(path.string());
        EXPECT_EQ(granted, row.granted);
        if (row.machine) {
            EXPECT_EQ(registry.machine, *row.machine);
        } else {
            expect_fresh_id(registry.machine, before, after);
        }
        EXPECT_EQ(registry.root, row.root);

        // Substitutes the id the load produced for each "{id}", so rows expecting a fresh id still
        // compare exact bytes; nullopt means no regular file is expected.
        auto expected_bytes = [&](const std::optional<std::string>& text) {
            return text ? std::optional(replace_all(*text, "{id}", registry.machine)) : std::nullopt;
        };
        // For the folder and blocked-parent rows, read_file gives nullopt because no regular file
        // exists at the record's name.
        EXPECT_EQ(read_file(file), expected_bytes(row.written));
        if (row.planted_sibling) {
            EXPECT_EQ(read_file(planted), row.planted_sibling);
        }
        // Whatever happened, no temporary sibling stays behind beside the record.
        if (fs::is_directory(file.parent_path())) {
            // Besides the record, only the planted link and its target may be present; any other
            // entry is a temporary file the load left behind.
            for (const auto& entry : fs::directory_iterator(file.parent_path())) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(entry.path() == file || entry.is_symlink() || name == "planted.txt") << name;
            }
        }
    }
}

// A named pipe at the record's name (a mistake, or a trap) neither holds up the start-up nor is
// turned into a file: the record starts empty and the pipe stays.
TEST(RegistryLoad, ANamedPipeAtTheRecordsNameIsNeitherWaitedOnNorReplaced) {
    TempFolder temp;
    const fs::path file = temp.path() / "uprawnienia-folderow.json";
    // A reader's open of a FIFO blocks until a writer opens it, so a load that opened the record
    // plainly would hang here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::promise<Registry> loaded;
    auto future = loaded.get_future();
    // The load runs on its own thread so that a blocking open cannot stop this thread from
    // noticing and reporting it.
    std::thread loader([&] { loaded.set_value(Registry::load(file)); });
    const bool finished = future.wait_for(60s) == std::future_status::ready;
    if (!finished) {
        // A writer lets the waiting open go on, so that the test can end and report.
        const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
    loader.join();
    EXPECT_TRUE(finished) << "the load waited for a writer of the pipe";
    const Registry registry = future.get();
    EXPECT_TRUE(registry.granted.empty());
    EXPECT_FALSE(registry.root);
    // A nonempty machine shows the load fell back to a fresh id instead of reading the pipe.
    EXPECT_FALSE(registry.machine.empty());
    struct stat after {};
    // lstat inspects the name itself, so a pipe replaced by a file or a link is caught.
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode)) << "the pipe was replaced";
}

TEST(RegistrySave, ChangesSurviveTheNextLoad) {
    TempFolder temp;
    const fs::path file = temp.path() / "uprawnienia-folderow.json";
    // The load of an absent file writes a fresh record, whose machine id the expected bytes below
    // reuse.
    Registry registry = Registry::load(file);
    const std::string machine = registry.machine;
    registry.granted.emplace_back("/home/ania/Śledztwa");
    registry.granted.emplace_back("/mnt/dysk");
    registry.root = "/home/ania/Śledztwa";
    registry.save();

    EXPECT_EQ(
        read_file(file),
        "{\n  \"granted\": [\n    \"/home/ania/Śledztwa\",\n    \"/mnt/dysk\"\n  ],\n  \"machine\": \"" +
            machine + "\",\n  \"root\": \"/home/ania/Śledztwa\"\n}");
    // A second load must give back the same fields, so save and load agree.
    const Registry again = Registry::load(file);
    EXPECT_EQ(again.granted, registry.granted);
    EXPECT_EQ(again.machine, machine);
    EXPECT_EQ(again.root, registry.root);
}

// The record is written as every whole file is: kept in a folder the user shares with a team, it
// stays the team's, with its access list and attributes, when a member of the team saves it.
TEST(RegistrySave, KeepsTheRecordFilesGroupAccessListAndAttributes) {
    TempFolder temp;
    // Skipped where the file system cannot carry the access lists and attributes this test
    // compares.
    if (const auto reason = test_attributes::cannot_test_in(temp.path()))
        GTEST_SKIP() << *reason;
    const fs::path file = temp.path() / REGISTRY_FILE_NAME;
    // The save below runs as another user who shares the folder, not as the file's owner.
    test_user::hand_to_unprivileged_user(temp.path());
    // An empty result is what the helper gives when the team file was made.
    ASSERT_EQ(test_attributes::make_team_file(file), "");
    const std::string saved = test_user::as_unprivileged_user(
        [&] {
            // from_text without text builds the record without reading the file, so its content
            // reaches the file only through save.
            Registry registry = Registry::from_text(file, std::nullopt);
            registry.root = "/home/ania/Śledztwa";
            registry.save();
            return read_file(file).value_or("<unreadable>");
        },
        {test_user::SHARED_GROUP_ID});
    EXPECT_NE(saved.find("/home/ania/Śledztwa"), std::string::npos) << saved;
    // The described group, access list and attributes must match what a member's replacement of a
    // team file is expected to keep.
    EXPECT_EQ(test_attributes::describe(file), test_attributes::team_file_after_a_member_replaced_it());
}

// File work on threads of its own; while `held` is set, each waits before it starts, as a write
// to a file system that stopped answering would. Notes where each piece of file work acts.
class FileWorkThreads final : public Executor {
  public:
    // Joining in the destructor keeps any thread from outliving the test's locals it captured.
    ~FileWorkThreads() override { join(); }
    // The registry's writes must go through spawn_file_work; any other kind of spawn fails the
    // test.
    void spawn(std::function<void()>) override { ADD_FAILURE() << "only file work is expected"; }
    void spawn_blocking(std::function<void()>) override { ADD_FAILURE() << "only file work is expected"; }
    // Where is noted under the lock, before the thread starts, so given() and places count every
    // request at once.
    void spawn_file_work(FileWork where, std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        places.push_back(std::move(where));
        m_threads.emplace_back([this, task = std::move(task)] {
            {
                // The wait is on a predicate under the same mutex that release uses, so a release
                // before the thread starts waiting is not missed.
                std::unique_lock held_lock(m_mutex);
                m_released.wait(held_lock, [&] { return !held; });
            }
            // The task runs with no lock held, so it may call back into this executor without
            // deadlocking.
            task();
        });
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            held = false;
        }
        // Notifying after the lock is dropped wakes every held thread, each of which then rechecks
        // held.
        m_released.notify_all();
    }
    // Tasks may spawn more threads while earlier ones are joined, so the list is swapped out under
    // the lock and joined outside it, repeatedly, until a pass finds none.
    void join() {
        for (;;) {
            std::vector<std::thread> threads;
            {
                std::lock_guard lock(m_mutex);
                threads.swap(m_threads);
            }
            if (threads.empty())
                return;
            for (auto& thread : threads)
                thread.join();
        }
    }
    size_t given() {
        std::lock_guard lock(m_mutex);
        return places.size();
    }

    // Set by the test only before any file work is spawned; threads read it under m_mutex.
    bool held = false;
    std::vector<FileWork> places;

  private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<std::thread> m_threads;
};

// The root as the file holds it right now, parsed through from_text; nullopt when there is no
// file.
std::optional<std::string> root_in(const fs::path& file) {
    const auto text = read_file(file);
    if (!text)
        return std::nullopt;
    const Registry stored = Registry::from_text(file, *text);
    return stored.root;
}

// While a write of the record waits on its file system, readers see every change at once, and
// the changes made meanwhile are written by the same writer, in one write of the record as it is
// then; whoever asked for a write hears of it only once the file holds its change.
TEST(SharedRegistry, ReadersSeeChangesAtOnceAndTheFileFollowsInOrder) {
    TempFolder temp;
    // The "dane" folder does not exist yet, so the write must create it.
    const fs::path file = temp.path() / "dane" / REGISTRY_FILE_NAME;
    SharedRegistry shared(Registry::from_text(file, std::nullopt));
    FileWorkThreads executor;
    // Held from the start, so the first write waits as if its file system had stopped answering.
    executor.held = true;
    std::vector<std::string> written;
    std::mutex written_mutex;
    auto set_root = [&](const std::string& root) {
        shared.change([&](Registry& registry) {
            registry.root = root;
            return true;
        });
        // root is captured by value because the callback runs after set_root has returned.
        shared.write(executor, [&, root] {
            std::lock_guard lock(written_mutex);
            written.push_back(root + " written, the file holding " + root_in(file).value_or("nothing"));
        });
    };
    set_root("/a");
    EXPECT_EQ(shared.snapshot()->root, "/a");
    set_root("/b");
    EXPECT_EQ(shared.snapshot()->root, "/b");
    // A change that reports no change returns false and asks for no write.
    EXPECT_FALSE(shared.change([](Registry&) { return false; })); // nothing changed, nothing to write
    // One piece of file work only: the second write was asked for while the first waited, so the
    // two became one.
    EXPECT_EQ(executor.given(), 1u);
    EXPECT_EQ(executor.places.front().paths, std::vector<fs::path>{file});
    EXPECT_TRUE(written.empty());

    executor.release();
    executor.join();
    // Both callers hear of a file holding /b: the single write took the record as it was when it
    // started, after release, by which time /b was published.
    EXPECT_EQ(written, (std::vector<std::string>{"/a written, the file holding /b",
                                                 "/b written, the file holding /b"}));
    EXPECT_EQ(executor.given(), 1u);

    // With no write in progress, the next change is written by a writer of its own.
    set_root("/c");
    executor.join();
    EXPECT_EQ(root_in(file), "/c");
    EXPECT_EQ(executor.given(), 2u);
}

// Many threads change the record and ask for writes at once, each going on only once it has heard
// of its write, so that changes keep arriving while writes run and end: each caller hears of its
// write, and the file ends with the record as the last change left it.
TEST(SharedRegistry, EveryWriteAskedForIsDoneAndHeardOf) {
    TempFolder temp;
    const fs::path file = temp.path() / REGISTRY_FILE_NAME;
    SharedRegistry shared(Registry::from_text(file, std::nullopt));
    FileWorkThreads executor;
    constexpr int THREADS = 8;
    constexpr int CHANGES = 40;
    std::atomic<int> heard = 0;
    std::atomic<int> never_heard = 0;
    std::vector<std::thread> changers;
    // 8 threads of 40 changes each: 320 changes and 320 writes asked for.
    for (int t = 0; t < THREADS; ++t)
        changers.emplace_back([&, t] {
            for (int i = 0; i < CHANGES; ++i) {
                shared.change([&](Registry& registry) {
                    // A distinct path per thread and step, so the final count of granted shows
                    // that no change was lost.
                    registry.granted.emplace_back("/" + std::to_string(t) + "/" + std::to_string(i));
                    return true;
                });
                // Shared ownership keeps the promise alive for a callback that runs after this
                // step has given up waiting.
                auto written = std::make_shared<std::promise<void>>();
                shared.write(executor, [&, written] {
                    ++heard;
                    written->set_value();
                });
                (void)shared.snapshot();
                // Only against a hang: a write that nobody runs.
                if (written->get_future().wait_for(60s) != std::future_status::ready) {
                    ++never_heard;
                    return;
                }
            }
        });
    for (auto& changer : changers)
        changer.join();
    EXPECT_EQ(never_heard.load(), 0);
    // Whatever was left unheard is written with one more change.
    shared.write(executor, [] {});
    executor.join();
    // Exactly one callback per write asked for; the last write's callback does not count.
    EXPECT_EQ(heard.load(), THREADS * CHANGES);
    // The file must equal, byte for byte, the serialization of the record as the last change left
    // it.
    EXPECT_EQ(read_file(file), serialize_registry(*shared.snapshot()));
    EXPECT_EQ(shared.snapshot()->granted.size(), size_t(THREADS * CHANGES));
}

// What a write of the record leaves behind when it never finishes, and what is not that.
TEST(RemoveStaleSiblings, RemovesTheReplaceUnitsOldSiblingsOfTheRecordOnly) {
    TempFolder temp;
    const fs::path file = temp.path() / REGISTRY_FILE_NAME;
    // The record's own content is checked after each call to show it is never touched.
    write_file(file, "{}");
    const auto started = system_clock::now();
    struct Row {
        std::string name;
        bool old;
        bool removed;
    };
    // Only an exact ".qv-" with eight lower-case hexadecimal digits and ".tmp", changed before the
    // cutoff, qualifies; every other row keeps a single difference from that form.
    const Row rows[] = {
        {".qv-0123abcd.tmp", true, true},
        {".qv-ffffffff.tmp", true, true},
        {".qv-0123abcd.tmp", false, false}, // a write that may still go on
        {".qv-0123ABCD.tmp", true, false},
        {".qv-0123abc.tmp", true, false},
        {".qv-0123abcde.tmp", true, false},
        {".qv-0123abcg.tmp", true, false},
        {"qv-0123abcd.tmp", true, false},
        {".qv-0123abcd.tmp.bak", true, false},
        {".uprawnienia-folderow.json.tmp", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + (row.old ? " old" : " new"));
        const fs::path sibling = temp.path() / row.name;
        write_file(sibling, "{");
        // Old means an hour before `started`, the cutoff passed below; new means an hour after it.
        const auto when = row.old ? started - hours(1) : started + hours(1);
        // last_write_time takes the file clock, so the wanted moment is set as the file clock's
        // now shifted by its distance from system_clock's now.
        fs::last_write_time(sibling, fs::file_time_type::clock::now() + (when - system_clock::now()));
        remove_stale_siblings(file, started);
        EXPECT_EQ(fs::exists(sibling), !row.removed);
        EXPECT_EQ(read_file(file), "{}");
        // Removed here, because the same name comes back in a later row with a different age.
        fs::remove(sibling);
    }
    // Only regular files: a folder or a link of that name is not the replace unit's.
    fs::create_directory(temp.path() / ".qv-00000000.tmp");
    fs::create_symlink(file, temp.path() / ".qv-00000001.tmp");
    // A cutoff two hours ahead makes every name old enough, so only their kind keeps them.
    remove_stale_siblings(file, system_clock::now() + hours(2));
    EXPECT_TRUE(fs::is_directory(temp.path() / ".qv-00000000.tmp"));
    EXPECT_TRUE(fs::is_symlink(temp.path() / ".qv-00000001.tmp"));
    EXPECT_EQ(read_file(file), "{}");
}

TEST(SerializeRegistry, WritesPathBytesAsUtf8Text) {
    struct Row {
        std::string name;
        std::string path;
        std::string written;
    };
    const Row rows[] = {
        {"valid UTF-8 as is", "/dom/żółw", "/dom/żółw"},
        {"invalid byte becomes U+FFFD", "/dom/\xFF/x", "/dom/\xEF\xBF\xBD/x"},
        {"truncated sequence becomes one U+FFFD", "/a\xC5", "/a\xEF\xBF\xBD"},
        {"control bytes are escaped", std::string("/a\0b\x1b", 5), "/a\\u0000b\\u001b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Registry registry;
        registry.granted.emplace_back(row.path);
        registry.machine = "m";
        EXPECT_EQ(serialize_registry(registry), "{\n  \"granted\": [\n    \"" + row.written +
                                                    "\"\n  ],\n  \"machine\": \"m\",\n  \"root\": null\n}");
    }
}

TEST(MakeInstallationId, NanosecondsAndProcessIdInHex) {
    struct Row {
        std::string name;
        system_clock::time_point now;
        uint32_t pid;
        std::string id;
    };
    // The rows below check only the hex encoding of nanoseconds and pid, not any calendar value.
    const auto new_year_2025 = system_clock::time_point(seconds(1735689600));
    // pid 1000 is "3e8" and 16 is "10"; one more nanosecond raises only the last hex digit; the
    // epoch and any earlier moment both give a time part of "0".
    const Row rows[] = {
        {"2025-01-01 00:00:00 UTC, pid 1000", new_year_2025, 1000, "1816687ec0570000-3e8"},
        {"one nanosecond later", new_year_2025 + nanoseconds(1), 1000, "1816687ec0570001-3e8"},
        {"the epoch itself", system_clock::time_point{}, 1, "0-1"},
        {"one nanosecond after the epoch", system_clock::time_point(nanoseconds(1)), 16, "1-10"},
        {"a clock before 1970", system_clock::time_point(-seconds(86400)), 1000, "0-3e8"},
        {"pid 0", new_year_2025, 0, "1816687ec0570000-0"},
        {"largest pid", new_year_2025, 0xFFFFFFFFu, "1816687ec0570000-ffffffff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(make_installation_id(row.now, row.pid), row.id);
    }
}

} // namespace
} // namespace quorvel
