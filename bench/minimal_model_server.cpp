// The cheapest possible model server, as the baseline of the chat benchmarks: one thread,
// epoll, keep-alive, and a fixed answer for every request (a model list for /api/tags, a
// generate answer for everything else). Prints "listening on 127.0.0.1:<port>".
//   minimal_model_server [port]

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "minimal_http.h"

namespace {

std::string response(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string kGenerate = response(
    R"({"model":"llama3:8b","created_at":"2026-01-01T00:00:00Z","response":"Hello! How can I help?","done":true,)"
    R"("prompt_eval_count":5,"eval_count":7})");
const std::string kTags = response(R"({"models":[{"name":"llama3:8b"}]})");

// Bytes of complete requests at the front of `in` are answered; a partial one waits.
bool answer(int fd, std::string& in) {
    std::string out;
    for (size_t whole; (whole = complete_length(in)) > 0;) {
        out += in.compare(0, 17, "GET /api/tags HTT") == 0 ? kTags : kGenerate;
        in.erase(0, whole);
    }
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;  // a benchmark client that cannot keep up is not our concern
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int lfd = listen_loopback(argc > 1 ? std::atoi(argv[1]) : 0);
    if (lfd < 0) return 1;
    int one = 1;

    int ep = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::unordered_map<int, std::string> pending;
    epoll_event events[256];
    char buf[65536];
    for (;;) {
        int n = ::epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{EPOLLIN, {.fd = c}};
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got > 0) {
                auto& in = pending[fd];
                in.append(buf, static_cast<size_t>(got));
                if (answer(fd, in)) continue;
            } else if (got < 0 && errno == EAGAIN) {
                continue;
            }
            pending.erase(fd);
            ::close(fd);
        }
    }
}
