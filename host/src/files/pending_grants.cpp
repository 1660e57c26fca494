#include "files/pending_grants.h"

#include <algorithm>

namespace quorvel::files {

namespace {

// An absolute path with "." dropped, each ".." taking the name before it and repeated separators
// made one, as the scopes read the page's paths; empty for a path that is not absolute.
std::string lexically_normal(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/')
        return {};
    std::vector<std::string_view> names;
    for (size_t start = 1; start <= text.size();) {
        const size_t end = std::min(text.find('/', start), text.size());
        const std::string_view name = std::string_view(text).substr(start, end - start);
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string_view name : names) {
        out += '/';
        out += name;
    }
    return out.empty() ? std::string("/") : out;
}

// Whether the folder `folder` holds `path` (or is it); both normal.
bool holds(const std::string& folder, const std::string& path) {
    if (folder.empty() || path.empty() || !path.starts_with(folder))
        return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

} // namespace

PendingGrants::PendingGrants() : m_state(std::make_shared<State>()) {}

bool PendingGrants::State::holds_up(const Waiter& waiter) const {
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
        m_state->pending.emplace(number, lexically_normal(folder));
    }
    struct Pending {
        std::shared_ptr<State> state;
        uint64_t number;
        ~Pending() { decided(*state, number); }
    };
    return Grant(new const Pending{m_state, number});
}

void PendingGrants::after_pending(const std::vector<std::filesystem::path>& paths,
                                  std::function<void()> then) {
    {
        std::lock_guard lock(m_state->mutex);
        Waiter waiter{m_state->next, {}, nullptr};
        for (const auto& path : paths)
            waiter.paths.push_back(lexically_normal(path));
        if (m_state->holds_up(waiter)) {
            waiter.then = std::move(then);
            m_state->waiting.push_back(std::move(waiter));
            return;
        }
    }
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
    for (auto& then : released) {
        try {
            then();
        } catch (...) {
            // Each waiter answers its own call; one that throws must not keep the others waiting.
        }
    }
}

} // namespace quorvel::files
