#include "registry/send_order.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Each row is a script of steps on one `SendOrder`: "+a" reserves place a, "=a" gives it its effect
// (which notes "a"), "-a" drops it without one, and "?x" is a read x after every place reserved
// before it. After each step, the effects that have taken place so far, in the order they did.
TEST(SendOrder, EffectsTakePlaceInTheOrderThePlacesWereTaken) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> steps; // step, effects so far after it
    };
    const Row rows[] = {
        {"nothing waiting", {{"?x", "x"}}},
        {"in order", {{"+a", ""}, {"+b", ""}, {"=a", "a"}, {"=b", "ab"}}},
        {"given in the other order", {{"+a", ""}, {"+b", ""}, {"=b", ""}, {"=a", "ab"}}},
        {"a read waits for the change before it", {{"+a", ""}, {"?x", ""}, {"=a", "ax"}}},
        {"a read does not wait for a later change",
         {{"+a", ""}, {"?x", ""}, {"+b", ""}, {"=a", "ax"}, {"=b", "axb"}}},
        {"a dropped place holds nothing up", {{"+a", ""}, {"+b", ""}, {"=b", ""}, {"-a", "b"}}},
        {"three out of order", {{"+a", ""}, {"+b", ""}, {"+c", ""}, {"=c", ""}, {"=a", "a"}, {"=b", "abc"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SendOrder order;
        std::map<char, std::shared_ptr<SendOrder::Place>> places;
        std::string effects;
        for (const auto& [step, expected] : row.steps) {
            SCOPED_TRACE(step);
            const char name = step[1];
            if (step[0] == '+')
                places[name] = order.reserve();
            else if (step[0] == '=')
                places.at(name)->take_effect([&effects, name] { effects += name; });
            else if (step[0] == '-')
                places.erase(name);
            else
                order.after_earlier([&effects, name] { effects += name; });
            EXPECT_EQ(effects, expected);
        }
    }
}

TEST(SendOrder, AnEffectTakesPlaceWhereTheLastEarlierOneIsGiven) {
    SendOrder order;
    auto first = order.reserve();
    std::thread::id read_on;
    order.after_earlier([&] { read_on = std::this_thread::get_id(); });
    std::thread giver([&] { first->take_effect([] {}); });
    const std::thread::id giver_id = giver.get_id();
    giver.join();
    EXPECT_EQ(read_on, giver_id);

    // A second effect given to a place counts for nothing.
    int effects = 0;
    auto place = order.reserve();
    place->take_effect([&] { ++effects; });
    place->take_effect([&] { ++effects; });
    EXPECT_EQ(effects, 1);
}

} // namespace
} // namespace quorvel
