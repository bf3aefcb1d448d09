#pragma once
// What the minimal benchmark servers share: a loopback listening socket and Content-Length
// framing, nothing more.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A non-blocking listening socket on 127.0.0.1:`port` (0: any free port), announced on
// standard output as "listening on 127.0.0.1:<port>"; -1 on failure.
inline int listen_loopback(int port) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1024) != 0) {
        std::perror("listen");
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    return lfd;
}

// The length of the complete message (head and Content-Length body) at the front of `in`,
// or 0 while it is incomplete.
inline size_t complete_length(const std::string& in) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t length = 0;
    for (size_t p = 0; p < end;) {
        size_t eol = in.find("\r\n", p);
        if (strncasecmp(in.data() + p, "content-length:", 15) == 0) length = std::strtoul(in.c_str() + p + 15, nullptr, 10);
        p = eol + 2;
    }
    return in.size() >= end + 4 + length ? end + 4 + length : 0;
}
