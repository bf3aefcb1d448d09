// The cheapest possible extra hop, as the ceiling of what any coordinator can reach in the
// chat benchmark on a given machine: one thread, epoll, and for every client connection one
// kept-alive connection to the model server; each request is passed on byte for byte and
// each answer passed back, framed by Content-Length only. With -threads it does the same with
// a thread per client connection that blocks on each receive, the coordinator's own way of
// serving, so the two rows show what that way costs on the machine. Prints
// "listening on 127.0.0.1:<port>".
//   minimal_proxy <model server port> [port] [-threads]

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <unordered_map>

#include "minimal_http.h"

namespace {

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;  // a benchmark peer that cannot keep up is not our concern
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int connect_upstream(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one whole message from `fd` into `in` (which may hold the start of it); its length,
// or 0 when the peer closed.
size_t read_message(int fd, std::string& in, char* buf, size_t size) {
    while (complete_length(in) == 0) {
        ssize_t got = ::recv(fd, buf, size, 0);
        if (got <= 0) return 0;
        in.append(buf, static_cast<size_t>(got));
    }
    return complete_length(in);
}

// One client connection, served by its own thread with blocking calls.
void serve_blocking(int client, int upstream_port) {
    int upstream = connect_upstream(upstream_port);
    std::string from_client, from_upstream;
    static thread_local char buf[65536];
    while (upstream >= 0) {
        size_t request = read_message(client, from_client, buf, sizeof buf);
        if (request == 0 || !send_all(upstream, from_client.data(), request)) break;
        from_client.erase(0, request);
        size_t answer = read_message(upstream, from_upstream, buf, sizeof buf);
        if (answer == 0 || !send_all(client, from_upstream.data(), answer)) break;
        from_upstream.erase(0, answer);
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
}

int serve_threads(int lfd, int upstream_port) {
    int flags = ::fcntl(lfd, F_GETFL);
    ::fcntl(lfd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    for (;;) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) continue;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve_blocking, c, upstream_port).detach();
    }
}

struct Link {
    int peer;        // the other end of the hop
    std::string in;  // bytes read from this end and not yet passed on
};

}  // namespace

int main(int argc, char** argv) {
    bool threads = argc > 1 && std::strcmp(argv[argc - 1], "-threads") == 0;
    if (threads) --argc;
    if (argc < 2) {
        std::fprintf(stderr, "usage: minimal_proxy <model server port> [port] [-threads]\n");
        return 2;
    }
    int upstream_port = std::atoi(argv[1]);
    int lfd = listen_loopback(argc > 2 ? std::atoi(argv[2]) : 0);
    if (lfd < 0) return 1;
    if (threads) return serve_threads(lfd, upstream_port);
    int one = 1;

    int ep = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::unordered_map<int, Link> links;
    auto drop = [&](int fd) {
        auto it = links.find(fd);
        if (it == links.end()) return;
        int peer = it->second.peer;
        links.erase(it);
        links.erase(peer);
        ::close(fd);
        ::close(peer);
    };
    epoll_event events[256];
    char buf[65536];
    for (;;) {
        int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    int u = connect_upstream(upstream_port);
                    if (u < 0) {
                        ::close(c);
                        continue;
                    }
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    links[c] = {u, {}};
                    links[u] = {c, {}};
                    for (int f : {c, u}) {
                        epoll_event cev{EPOLLIN, {.fd = f}};
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, f, &cev);
                    }
                }
                continue;
            }
            auto it = links.find(fd);
            if (it == links.end()) continue;  // dropped earlier in this round
            ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) {
                drop(fd);
                continue;
            }
            Link& link = it->second;
            link.in.append(buf, static_cast<size_t>(got));
            bool ok = true;
            for (size_t whole; ok && (whole = complete_length(link.in)) > 0;) {
                ok = send_all(link.peer, link.in.data(), whole);
                link.in.erase(0, whole);
            }
            if (!ok) drop(fd);
        }
    }
}
