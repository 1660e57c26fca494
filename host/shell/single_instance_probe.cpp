// A stand-in for a second host process in the single-instance tests.
//
//   single_instance_probe <socket> [args...]
//       Acquires the guard for <socket> with its own arguments, working directory and startup
//       tokens from the environment, like the host at start. Prints "handed-over" and exits 0, or prints
//       "primary", listens, prints "launch <cwd>|<arg>|<arg>..." for each later launch, and exits 0 when its
//       standard input ends. With PROBE_WAIT=1 it first waits for one line on standard input, so that several
//       probes can be released at the same moment.
//   single_instance_probe --places <app id> <data folder> [args...]
//       The same, at the first usable place the host itself would try for <app id> and <data
//       folder> ("" for none) in this environment: prints "primary <socket>" naming the place,
//       "handed-over", or "unguarded" (and exits 0) when no place is usable. Each refused place
//       is reported on standard error as the host reports it.
//   single_instance_probe --send-as <uid> <socket>
//       Becomes user <uid>, sends one well-formed frame and prints "ack" or "no-ack".
//
// With PROBE_UID=<uid> set, a probe started as root first becomes user <uid> (group <uid>, no
// supplementary groups), so that a test run as root can meet the folders an ordinary user meets.

#include "shell/runtime.h"
#include "shell/single_instance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace quorvel::shell;

namespace {

std::mutex g_output;

void say(const std::string& line) {
    std::lock_guard lock(g_output);
    std::cout << line << std::endl;
}

int send_as(uid_t uid, const char* socket_path) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
        say("error setuid");
        return 2;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        say(std::string("error connect ") + std::strerror(errno));
        return 2;
    }
    auto frame = encode_launch(Launch{{"from-another-user"}, "/"});
    ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char ack = 0;
    say(::recv(fd, &ack, 1, 0) == 1 ? "ack" : "no-ack");
    return 0;
}

bool become_probe_user() {
    const char* uid_text = std::getenv("PROBE_UID");
    if (!uid_text || !*uid_text)
        return true;
    auto uid = static_cast<uid_t>(std::atoi(uid_text));
    if (uid == ::geteuid())
        return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--send-as") == 0)
        return send_as(static_cast<uid_t>(std::atoi(argv[2])), argv[3]);
    if (!become_probe_user()) {
        say("error setuid");
        return 2;
    }
    bool places = argc >= 4 && std::strcmp(argv[1], "--places") == 0;
    if (argc < 2 || (!places && argv[1][0] == '-')) {
        std::cerr << "usage: single_instance_probe <socket> [args...]\n"
                     "       single_instance_probe --places <app id> <data folder> [args...]\n";
        return 2;
    }
    std::string line;
    if (const char* wait = std::getenv("PROBE_WAIT"); wait && std::strcmp(wait, "1") == 0)
        std::getline(std::cin, line);

    int first_arg = places ? 4 : 2;
    std::vector<std::string> args(argv + first_arg, argv + argc);
    char cwd[4096];
    Launch launch = Launch::of_process(std::move(args), ::getcwd(cwd, sizeof cwd) ? cwd : "");

    auto acquired =
        places
            ? SingleInstanceGuard::acquire_first(SingleInstanceGuard::socket_places(argv[2], argv[3]), launch)
            : SingleInstanceGuard::acquire(argv[1], launch);
    if (!acquired) {
        say("error " + acquired.error().text());
        return 2;
    }
    if (std::holds_alternative<HandedOver>(*acquired)) {
        say("handed-over");
        return 0;
    }
    auto& guard = std::get<0>(*acquired);
    if (!guard) {
        say("unguarded");
        return 0;
    }
    auto executor = ThreadPoolExecutor::create();
    if (!executor) {
        say("error " + executor.error().text());
        return 2;
    }
    say(places ? "primary " + guard->path().native() : "primary");
    guard->listen(**executor, [](Launch later) {
        std::string text = "launch " + later.cwd;
        for (const auto& arg : later.args)
            text += "|" + arg;
        say(text);
    });
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
