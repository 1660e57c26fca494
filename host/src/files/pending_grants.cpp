/*
 * Keeps a numbered record of the grants still being decided and a queue of calls held up by them,
 * all in one State shared by the PendingGrants object and every outstanding Grant handle. begin
 * numbers a grant and returns a handle whose destructor calls decided. after_pending stamps a call
 * with the next number and either runs it at once or queues it. decided erases the grant, releases
 * in arrival order every queued call that no earlier grant still holds up, and runs them after the
 * lock is let go.
 */
#include "files/pending_grants.h"

#include "base/lexical_path.h"

#include <algorithm>

namespace quorvel::files {

namespace {

// A path as the scopes read the page's paths; empty for a path that is not absolute, which no
// grant holds.
std::string normal_or_empty(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // A relative path becomes empty, and holds rejects an empty folder or path, so a relative path
    // waits on nothing and a relative folder holds nothing.
    return !text.empty() && text.front() == '/' ? lexically_normal(text) : std::string();
}

bool holds(const std::string& folder, const std::string& path) {
    return !folder.empty() && !path.empty() && lexically_inside(path, folder);
}

} // namespace

PendingGrants::PendingGrants() : m_state(std::make_shared<State>()) {}

bool PendingGrants::State::holds_up(const Waiter& waiter) const {
    // pending is ordered by number, so the loop stops at the first grant begun at or after the
    // call; a waiter with before 2 checks grants 0 and 1 only.
    for (auto it = pending.begin(); it != pending.end() && it->first < waiter.before; ++it) {
        if (std::any_of(waiter.paths.begin(), waiter.paths.end(),
                        [&](const std::string& path) { return holds(it->second, path); }))
            return true;
    }
    return false;
}

PendingGrants::Grant PendingGrants::begin(const std::filesystem::path& folder) {
    uint64_t number = 0;
    {
        std::lock_guard lock(m_state->mutex);
        number = m_state->next++;
        // Numbering and recording under one lock means any after_pending either sees this grant
        // pending or takes a before at or below its number.
        m_state->pending.emplace(number, normal_or_empty(folder));
    }
    struct Pending {
        std::shared_ptr<State> state;
        uint64_t number;
        // The shared State keeps decided valid even when the PendingGrants object is already gone.
        ~Pending() { decided(*state, number); }
    };
    // The shared_ptr keeps Pending's deleter despite the const void type, so dropping the last
    // copy runs ~Pending.
    return Grant(new const Pending{m_state, number});
}

void PendingGrants::after_pending(const std::vector<std::filesystem::path>& paths,
                                  std::function<void()> then) {
    {
        std::lock_guard lock(m_state->mutex);
        // before is next at this moment, so grants begun later never hold this call up.
        Waiter waiter{m_state->next, {}, nullptr};
        for (const auto& path : paths)
            waiter.paths.push_back(normal_or_empty(path));
        if (m_state->holds_up(waiter)) {
            waiter.then = std::move(then);
            m_state->waiting.push_back(std::move(waiter));
            return;
        }
    }
    // then runs outside the lock, so it may itself call begin or after_pending.
    then();
}

void PendingGrants::decided(State& state, uint64_t number) {
    std::vector<std::function<void()>> released;
    {
        std::lock_guard lock(state.mutex);
        state.pending.erase(number);
        // The waiters go on in the order they came.
        std::erase_if(state.waiting, [&](Waiter& waiter) {
            if (state.holds_up(waiter))
                return false;
            released.push_back(std::move(waiter.then));
            return true;
        });
    }
    // Released calls run unlocked, on whichever thread dropped the last copy of the grant.
    for (auto& then : released) {
        try {
            then();
        } catch (...) {
            // Each waiter answers its own call; one that throws must not keep the others waiting.
        }
    }
}

} // namespace quorvel::files
