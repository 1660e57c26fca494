#pragma once

// Grants the page has asked for that are not decided yet. A call that none of the granted folders
// allows may be one that such a grant is about to allow (a read in the folder the page has just
// asked for, sent without waiting for the answer): it waits until the grants asked for before it
// of a folder that holds its path are decided, instead of being refused in the meantime. A call
// that a granted folder allows already never waits, nor does one outside every folder asked for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::files {

class PendingGrants {
    struct State;

  public:
    // A grant in progress: decided when the last copy of it is dropped, granted or not.
    using Grant = std::shared_ptr<const void>;

    PendingGrants();
    PendingGrants(const PendingGrants&) = delete;
    PendingGrants& operator=(const PendingGrants&) = delete;

    // A grant of `folder`, as the page names it, begun on the thread that receives the page's
    // calls as the call that asks for it arrives.
    [[nodiscard]] Grant begin(const std::filesystem::path& folder);

    // Runs `then` once no grant begun before this call of a folder that holds one of `paths`
    // (taken as written: ".." and repeated separators lexically, links not followed) is pending:
    // at once, on this thread, when none is, else on the thread that decides the last of them.
    // `then` must not wait on anything.
    void after_pending(const std::vector<std::filesystem::path>& paths, std::function<void()> then);

  private:
    struct Waiter {
        uint64_t before; // the number of the first grant begun after the call
        std::vector<std::string> paths;
        std::function<void()> then;
    };
    struct State {
        std::mutex mutex; // held for the bookkeeping only
        uint64_t next = 0;
        std::map<uint64_t, std::string> pending; // each grant's number and folder
        std::vector<Waiter> waiting;
        bool holds_up(const Waiter& waiter) const;
    };
    static void decided(State& state, uint64_t number);

    std::shared_ptr<State> m_state;
};

} // namespace quorvel::files
