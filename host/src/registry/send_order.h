#pragma once

// Effects that take place in the order their calls were sent, although the work that prepares
// them runs at the same time and ends in any order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quorvel {

class SendOrder {
    struct State;

  public:
    // One call's place in the order. Its effect runs once every earlier place has had its own;
    // a place dropped without an effect takes none, so nothing after it waits for ever.
    class Place {
      public:
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        // Gives the place its effect; only the first call counts. The effect runs at once on this
        // thread when no earlier place is still waiting, else on the thread that gives the last
        // of them its effect. Effects run one at a time and must not wait on anything: a file
        // system, a dialog or a lock held across either.
        void take_effect(std::function<void()> effect);

      private:
        friend class SendOrder;
        Place(std::shared_ptr<State> state, uint64_t number) : m_state(std::move(state)), m_number(number) {}
        std::shared_ptr<State> m_state;
        uint64_t m_number;
        std::atomic<bool> m_given = false;
    };

    SendOrder();

    // The next place, taken on the thread that receives the calls as they arrive.
    [[nodiscard]] std::shared_ptr<Place> reserve();

    // An effect that needs no preparation (a read that must see every change sent before it): at
    // once when nothing is waiting.
    void after_earlier(std::function<void()> effect) { reserve()->take_effect(std::move(effect)); }

  private:
    struct State {
        std::mutex mutex; // held for the bookkeeping only, never while an effect runs
        uint64_t next = 0;
        uint64_t first_waiting = 0;
        std::map<uint64_t, std::function<void()>> given;
        bool running = false;
    };
    static void give(State& state, uint64_t number, std::function<void()> effect);

    std::shared_ptr<State> m_state;
};

} // namespace quorvel
