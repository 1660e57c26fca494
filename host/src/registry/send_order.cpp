#include "registry/send_order.h"

namespace quorvel {

SendOrder::SendOrder() : m_state(std::make_shared<State>()) {}

std::shared_ptr<SendOrder::Place> SendOrder::reserve() {
    std::lock_guard lock(m_state->mutex);
    return std::shared_ptr<Place>(new Place(m_state, m_state->next++));
}

SendOrder::Place::~Place() {
    if (!m_given.exchange(true))
        give(*m_state, m_number, nullptr);
}

void SendOrder::Place::take_effect(std::function<void()> effect) {
    if (!m_given.exchange(true))
        give(*m_state, m_number, std::move(effect));
}

void SendOrder::give(State& state, uint64_t number, std::function<void()> effect) {
    {
        std::lock_guard lock(state.mutex);
        state.given.emplace(number, std::move(effect));
        // Whoever runs the effects now also runs this one when its turn comes.
        if (state.running)
            return;
        state.running = true;
    }
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(state.mutex);
            auto found = state.given.find(state.first_waiting);
            if (found == state.given.end()) {
                state.running = false;
                return;
            }
            next = std::move(found->second);
            state.given.erase(found);
            ++state.first_waiting;
        }
        if (!next)
            continue;
        try {
            next();
        } catch (...) {
            // An effect answers its own call, failures included; one that throws all the same
            // must not hold up the effects after it.
        }
    }
}

} // namespace quorvel
