// The cheapest possible model server, as the baseline of the chat benchmarks: one thread,
// epoll, keep-alive, and a fixed answer for every request (a model list for /api/tags, a
// generate answer for everything else). Prints "listening on 127.0.0.1:<port>".
//   minimal_model_server [port]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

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
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        size_t length = 0;
        for (size_t p = 0; p < end;) {
            size_t eol = in.find("\r\n", p);
            if (strncasecmp(in.data() + p, "content-length:", 15) == 0) length = std::strtoul(in.c_str() + p + 15, nullptr, 10);
            p = eol + 2;
        }
        if (in.size() < end + 4 + length) break;
        out += in.compare(0, 17, "GET /api/tags HTT") == 0 ? kTags : kGenerate;
        in.erase(0, end + 4 + length);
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
    int port = argc > 1 ? std::atoi(argv[1]) : 0;
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1024) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
    std::fflush(stdout);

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
