#include "files/pending_grants.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::files {
namespace {

// Each row is a script of steps on one `PendingGrants`: "+1 /a" begins grant 1 of the folder /a,
// "-1" decides it, and "?x /a/f /b" is a call x for the paths given. After each step, the calls
// that have gone on so far, in the order they went.
TEST(PendingGrants, ACallWaitsForTheGrantsOfItsFoldersAskedForBeforeIt) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> steps; // step, calls gone on after it
    };
    const Row rows[] = {
        {"nothing pending", {{"?x /a/f", "x"}}},
        {"a grant of its folder", {{"+1 /a", ""}, {"?x /a/f", ""}, {"-1", "x"}}},
        {"the folder itself", {{"+1 /a", ""}, {"?x /a", ""}, {"-1", "x"}}},
        {"a grant of another folder", {{"+1 /a", ""}, {"?x /b/f", "x"}, {"?y /ab/f", "xy"}, {"?z /", "xyz"}}},
        {"a grant of a folder above", {{"+1 /a", ""}, {"?x /a/b/c/f", ""}, {"-1", "x"}}},
        {"paths taken as written", {{"+1 /a//b/", ""}, {"?x /c/../a/./b/f", ""}, {"-1", "x"}}},
        {"decided before the call", {{"+1 /a", ""}, {"-1", ""}, {"?x /a/f", "x"}}},
        {"two grants decided in the other order",
         {{"+1 /a", ""}, {"+2 /a/b", ""}, {"?x /a/b/f", ""}, {"-2", ""}, {"-1", "x"}}},
        {"a later grant is not waited for", {{"+1 /a", ""}, {"?x /a/f", ""}, {"+2 /a", ""}, {"-1", "x"}}},
        {"any of its paths", {{"+1 /a", ""}, {"?x /b/f /a/g", ""}, {"-1", "x"}}},
        {"calls in the order they came",
         {{"+1 /a", ""},
          {"+2 /b", ""},
          {"?x /a/f", ""},
          {"?y /b/f", ""},
          {"?z /a/g", ""},
          {"-2", "y"},
          {"-1", "yxz"}}},
        {"a relative path is in no folder", {{"+1 /a", ""}, {"?x a/f", "x"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PendingGrants pending;
        std::map<std::string, PendingGrants::Grant> grants;
        std::string gone;
        for (const auto& [step, expected] : row.steps) {
            SCOPED_TRACE(step);
            std::istringstream words(step.substr(1));
            std::string name;
            words >> name;
            std::vector<std::filesystem::path> paths;
            for (std::string path; words >> path;)
                paths.emplace_back(path);
            if (step[0] == '+')
                grants[name] = pending.begin(paths.at(0));
            else if (step[0] == '-')
                grants.erase(name);
            else
                pending.after_pending(paths, [&gone, name] { gone += name; });
            EXPECT_EQ(gone, expected);
        }
    }
}

TEST(PendingGrants, TheCallGoesOnWhereItsLastGrantIsDecided) {
    PendingGrants pending;
    auto grant = pending.begin("/a");
    std::thread::id went_on;
    pending.after_pending({"/a/f"}, [&] { went_on = std::this_thread::get_id(); });
    std::thread decider([grant = std::move(grant)]() mutable { grant.reset(); });
    const std::thread::id decider_id = decider.get_id();
    decider.join();
    EXPECT_EQ(went_on, decider_id);

    // With nothing pending, at once on the calling thread.
    pending.after_pending({"/a/f"}, [&] { went_on = std::this_thread::get_id(); });
    EXPECT_EQ(went_on, std::this_thread::get_id());
}

} // namespace
} // namespace quorvel::files
