// Frames from a terminal's browser tab: the bytes arrive as if read past the upgrade
// request, the peer's end is closed, and messages are read until the reader gives up.
// Pongs and close replies go to the closed socket and fail quietly.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "net/websocket.h"

namespace {

class SocketConn : public kw::net::HijackedConn {
public:
    explicit SocketConn(int fd) : fd_(fd) {}
    ~SocketConn() override { ::close(fd_); }
    int native_handle() const override { return fd_; }
    std::string take_buffered() override { return {}; }

private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)once;
    if (size < 1) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    ::close(fds[1]);
    // The first byte picks a read limit, so the size checks are reached with small inputs.
    const size_t limit = data[0] & 0x80 ? size_t{16} << 20 : size_t{data[0]} * 4;
    kw::net::WebSocketConn conn(std::make_unique<SocketConn>(fds[0]),
                                std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    conn.set_read_limit(limit);
    for (int i = 0; i < 1000; ++i) {
        auto msg = conn.read_message();
        if (!msg) break;
    }
    return 0;
}
