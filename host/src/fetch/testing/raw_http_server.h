#pragma once

// A loopback HTTP server for tests whose every response byte the test writes itself, so that
// malformed, oversized, stalled and hostile answers can be served exactly. Optionally speaks TLS
// with a freshly made self-signed certificate that no client trusts.

#include "base/result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::fetch::testing {

struct Request {
    std::string method;
    std::string target; // as sent, "/path?query"
    std::string head;   // the whole request head, CRLFs included
};

class Connection {
  public:
    virtual ~Connection() = default;
    // False once the peer has gone; the handler should then return.
    virtual bool send(std::string_view bytes) = 0;
    // Waits until the peer closes the connection or the server stops.
    virtual void hold() = 0;
};

using Handler = std::function<void(const Request&, Connection&)>;

class RawHttpServer {
  public:
    enum class Tls { Off, SelfSigned };

    // Listens on `address`, a loopback IPv4 or IPv6 literal, on `port` (0: a free one). Two
    // servers may share a port on different addresses. One request per connection, which is
    // closed when its handler returns. A target with no route gets a 404.
    static Result<std::unique_ptr<RawHttpServer>> start(Tls tls = Tls::Off, std::string address = "127.0.0.1",
                                                        uint16_t port = 0);
    ~RawHttpServer();

    // Routes match the target's path (the part before "?").
    void route(std::string path, Handler handler);

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" or "https://[::1]:PORT" and so on.
    std::string origin() const;
    std::vector<Request> requests() const;

  private:
    RawHttpServer() = default;
    void accept_loop();
    void serve(int fd);

    struct TlsContext;
    std::unique_ptr<TlsContext> m_tls;
    std::string m_address;
    bool m_ipv6 = false;
    int m_listen_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_routes;
    std::vector<Request> m_requests;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_workers;
};

// The common case of a handler: a status line, header lines and a body, then close.
std::string response(int status, const std::vector<std::string>& headers, std::string_view body = {});

} // namespace quorvel::fetch::testing
