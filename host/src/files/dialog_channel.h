#pragma once

// The hand-off of a native dialog's single answer to the command that waits for it.

#include "base/executor.h"
#include "base/result.h"
#include "files/platform.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::files {

// A channel that carries at most one value. Destroying the sending end without sending closes
// it; the receiving side then gets nothing instead of waiting for ever.
template <class T> class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

  public:
    class Sender {
      public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) = delete;
        Sender(const Sender&) = delete;
        ~Sender() { close(); }

        // False when the value cannot be delivered (already sent, or the receiver is gone).
        bool send(T value) {
            if (!m_state)
                return false;
            bool delivered = false;
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->sender_gone && !m_state->receiver_gone) {
                    m_state->value.emplace(std::move(value));
                    delivered = true;
                }
                m_state->sender_gone = true;
            }
            m_state->ready.notify_all();
            return delivered;
        }

      private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void close() {
            if (!m_state)
                return;
            {
                std::lock_guard lock(m_state->mutex);
                m_state->sender_gone = true;
            }
            m_state->ready.notify_all();
        }
        std::shared_ptr<State> m_state;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!m_state)
                return;
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_gone = true;
        }

        // Blocks until the value arrives or the sending end is gone; nothing in the latter case.
        std::optional<T> receive() {
            std::unique_lock lock(m_state->mutex);
            m_state->ready.wait(lock, [&] { return m_state->value.has_value() || m_state->sender_gone; });
            return std::exchange(m_state->value, std::nullopt);
        }

      private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

using DialogChannel = OneShot<DialogAnswer>;

// Makes a fresh channel and a dialog callback that owns its sending end; the callback may be
// copied, and the channel closes when the last copy is destroyed unsent.
std::pair<DialogCallback, DialogChannel::Receiver> make_dialog_channel();

// Waits for the dialog's answer on a blocking-pool task of `executor` (no worker is tied up while
// the user decides) and then resumes `resume` with the answer: as file work at the chosen place,
// ahead of the calls waiting there, for the file work that follows a choice; on a worker when
// there is no place (the channel closed without a value, or the choice is not a path). `resume`
// gets the runtime's error text when the blocking task could not run.
void wait_dialog_result(Executor& executor, DialogChannel::Receiver receiver,
                        std::function<void(Result<DialogAnswer>)> resume);

} // namespace quorvel::files
