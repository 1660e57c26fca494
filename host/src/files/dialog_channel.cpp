#include "files/dialog_channel.h"

#include <exception>

namespace quorvel::files {

std::pair<DialogCallback, DialogChannel::Receiver> make_dialog_channel() {
    auto [sender, receiver] = DialogChannel::make();
    // The callback must be copyable; all copies share the one sending end, which closes the
    // channel when the last copy goes away without having sent.
    auto shared_sender = std::make_shared<DialogChannel::Sender>(std::move(sender));
    DialogCallback callback = [shared_sender](DialogAnswer answer) {
        // A failed send means the waiting side is gone; there is nobody left to tell.
        (void)shared_sender->send(std::move(answer));
    };
    return {std::move(callback), std::move(receiver)};
}

void wait_dialog_result(Executor& executor, DialogChannel::Receiver receiver,
                        std::function<void(Result<DialogAnswer>)> resume) {
    auto shared_receiver = std::make_shared<DialogChannel::Receiver>(std::move(receiver));
    auto shared_resume = std::make_shared<std::function<void(Result<DialogAnswer>)>>(std::move(resume));
    auto wait = [&executor, shared_receiver, shared_resume] {
        std::optional<DialogAnswer> received = shared_receiver->receive();
        DialogAnswer answer = received ? std::move(*received) : DialogAnswer{};
        // The rest of the command touches the file system at the chosen place (the chosen folder's
        // checks, the saved file's write): on to the file pool, so the blocking pool only ever
        // waits on the user and a stalled disk holds no thread the dialogs need. There it goes
        // ahead of the calls waiting on that place's file system, as the user has just confirmed
        // it, and never waits behind the calls into another one. Without a chosen place there is
        // nothing more to touch.
        std::optional<std::filesystem::path> chosen;
        if (answer && *answer)
            chosen = **answer;
        auto rest = [shared_resume, answer = std::move(answer)]() mutable {
            (*shared_resume)(std::move(answer));
        };
        try {
            if (chosen)
                executor.spawn_file_work({.paths = {std::move(*chosen)}, .ahead = true}, std::move(rest));
            else
                executor.spawn(std::move(rest));
        } catch (const std::exception& error) {
            (*shared_resume)(fail(error.what()));
        }
    };
    try {
        executor.spawn_blocking(std::move(wait));
    } catch (const std::exception& error) {
        (*shared_resume)(fail(error.what()));
    }
}

} // namespace quorvel::files
