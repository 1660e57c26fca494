/*
 * A test HTTP/1.1 server on raw sockets, optionally behind TLS with a throw-away self-signed
 * certificate. start binds an IP literal, reads back the bound port and starts an acceptor thread
 * that polls every 10 ms. Each accepted socket gets its own worker thread, which reads one request
 * head, records it, and passes a Connection to the handler routed by path, or answers 404. Routes,
 * recorded requests, open sockets and workers are shared under m_mutex. m_stopping tells the
 * acceptor and held connections to finish, and the destructor then joins them.
 */
#include "fetch/testing/raw_http_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::fetch::testing {

// SSL_CTX_free accepts null, so a server without TLS leaves a null context and needs nothing more.
struct RawHttpServer::TlsContext {
    SSL_CTX* context = nullptr;
    ~TlsContext() { SSL_CTX_free(context); }
};

namespace {

// Makes a fresh P-256 key and a certificate for CN=localhost, issued by itself and valid from an
// hour before now to an hour after.
Result<SSL_CTX*> make_self_signed_context() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    bool ok = key && certificate && context;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(certificate, name);
        ok = X509_sign(certificate, key, EVP_sha256()) > 0 &&
             SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
    }
    // The context keeps its own references to the certificate and key, so the local ones are
    // released on both paths. The OpenSSL free functions accept null when creation failed.
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(context);
        return fail("could not make a self-signed certificate");
    }
    return context;
}

class PlainConnection final : public Connection {
  public:
    PlainConnection(int fd, const std::atomic<bool>& stopping) : m_fd(fd), m_stopping(stopping) {}

    // Loops because send may write only part of the bytes. EINTR retries, and MSG_NOSIGNAL turns a
    // closed peer into a false return instead of SIGPIPE.
    bool send(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    // Keeps the connection open until the server stops or the peer has gone. A readable socket
    // whose peek returns 0 or an error marks the peer as gone. MSG_PEEK leaves any data unread.
    void hold() override {
        while (!m_stopping) {
            pollfd entry{m_fd, POLLIN, 0};
            if (poll(&entry, 1, 10) > 0) {
                char byte;
                if (recv(m_fd, &byte, 1, MSG_PEEK) <= 0)
                    return;
            }
        }
    }

  protected:
    int m_fd;
    const std::atomic<bool>& m_stopping;
};

class TlsConnection final : public Connection {
  public:
    TlsConnection(SSL* ssl, int fd, const std::atomic<bool>& stopping) : m_ssl(ssl), m_plain(fd, stopping) {}
    bool send(std::string_view bytes) override {
        // Without partial-write mode, SSL_write writes all the bytes or fails, so one call is
        // enough.
        return bytes.empty() || SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }
    // Watches the raw socket beneath the TLS session.
    void hold() override { m_plain.hold(); }

  private:
    SSL* m_ssl;
    PlainConnection m_plain;
};

} // namespace

// Headers are given without line ends, and Connection: close is always added. For example,
// response(404, {"Content-Length: 0"}) yields "HTTP/1.1 404 Test\r\nContent-Length:
// 0\r\nConnection: close\r\n\r\n".
std::string response(int status, const std::vector<std::string>& headers, std::string_view body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
    for (const auto& header : headers)
        text += header + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += body;
    return text;
}

// `address` must be an IPv4 or IPv6 literal. Port 0 lets the kernel choose a port, and getsockname
// reads back the one actually bound.
Result<std::unique_ptr<RawHttpServer>> RawHttpServer::start(Tls tls, std::string address, uint16_t port) {
    std::unique_ptr<RawHttpServer> server(new RawHttpServer);
    sockaddr_storage socket_address{};
    socklen_t length = 0;
    // Both views alias the same storage, and only the view for the parsed family is filled.
    auto& in = reinterpret_cast<sockaddr_in&>(socket_address);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(socket_address);
    if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        length = sizeof in;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        length = sizeof in6;
        server->m_ipv6 = true;
    } else {
        return fail("not an IP address: " + address);
    }
    server->m_address = std::move(address);
    if (tls == Tls::SelfSigned) {
        auto context = make_self_signed_context();
        if (!context)
            return tl::unexpected(context.error());
        server->m_tls = std::make_unique<TlsContext>();
        server->m_tls->context = *context;
    }
    const int fd = socket(server->m_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return tl::unexpected(Error::from_errno(errno));
    // Stored before bind, so an early return, which destroys the server, still has the destructor
    // close the socket.
    server->m_listen_fd = fd;
    const int one = 1;
    // Lets a new server bind a port that is still held in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&socket_address), length) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&socket_address), &length) != 0)
        return tl::unexpected(Error::from_errno(errno));
    server->m_port = ntohs(server->m_ipv6 ? in6.sin6_port : in.sin_port);
    // The thread gets a raw pointer, and the destructor joins it before any member goes away.
    server->m_acceptor = std::thread([raw = server.get()] { raw->accept_loop(); });
    return server;
}

// Order matters. The acceptor is joined first, so no worker is added while m_workers is iterated.
// Open sockets are then shut down to wake workers blocked in recv, SSL_read or hold, and only
// after that are the workers joined.
RawHttpServer::~RawHttpServer() {
    m_stopping = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard lock(m_mutex);
        for (int fd : m_open_fds)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : m_workers)
        worker.join();
    if (m_listen_fd >= 0)
        close(m_listen_fd);
}

// Worker threads read the routes, hence the lock. A route must equal the request target up to any
// '?'.
void RawHttpServer::route(std::string path, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_routes[std::move(path)] = std::move(handler);
}

std::string RawHttpServer::origin() const {
    return std::string(m_tls ? "https://" : "http://") + (m_ipv6 ? "[" + m_address + "]" : m_address) + ":" +
           std::to_string(m_port);
}

std::vector<Request> RawHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawHttpServer::accept_loop() {
    while (!m_stopping) {
        pollfd entry{m_listen_fd, POLLIN, 0};
        if (poll(&entry, 1, 10) <= 0)
            continue;
        const int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        // The socket is listed before its worker starts, so the destructor can shut it down even
        // before the worker has run.
        m_open_fds.push_back(fd);
        m_workers.emplace_back([this, fd] { serve(fd); });
    }
}

void RawHttpServer::serve(int fd) {
    SSL* ssl = nullptr;
    if (m_tls) {
        ssl = SSL_new(m_tls->context);
        SSL_set_fd(ssl, fd);
        // A failed handshake drops the connection without a reply. ERR_clear_error leaves no stale
        // error on this thread's OpenSSL queue.
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    if (!m_tls || ssl) {
        std::string head;
        char buffer[4096];
        // Reads until the blank line that ends the head, or until 64 KiB. Any body bytes read
        // along with it stay in `head`, and an incomplete head gets no reply.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t got =
                ssl ? SSL_read(ssl, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            head.append(buffer, static_cast<size_t>(got));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
            Request request;
            // For "GET /a.png?x=1 HTTP/1.1", the method is GET and the target is /a.png?x=1. The
            // route key drops the query, giving /a.png.
            const size_t space = head.find(' ');
            request.method = head.substr(0, space);
            request.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
            request.head = head;
            // The handler is copied under the lock and called outside it, so a slow or holding
            // handler does not block other workers or route().
            Handler handler;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
                auto found = m_routes.find(request.target.substr(0, request.target.find('?')));
                if (found != m_routes.end())
                    handler = found->second;
            }
            PlainConnection plain(fd, m_stopping);
            std::unique_ptr<Connection> tls_connection;
            if (ssl)
                tls_connection = std::make_unique<TlsConnection>(ssl, fd, m_stopping);
            // Handlers see one Connection interface whether or not TLS is in use.
            Connection& connection = ssl ? *tls_connection : static_cast<Connection&>(plain);
            if (handler)
                handler(request, connection);
            else
                connection.send(response(404, {"Content-Length: 0"}));
        }
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    std::lock_guard lock(m_mutex);
    // The socket leaves m_open_fds before close, so the destructor never shuts down a descriptor
    // number that the system has already reused.
    std::erase(m_open_fds, fd);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

} // namespace quorvel::fetch::testing
