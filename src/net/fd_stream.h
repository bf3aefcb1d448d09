#pragma once
// A socket stream with an optional read deadline, usable as a Beast SyncReadStream.
// Reads wait with poll(), so a slow client runs into the deadline instead of holding the
// thread forever.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/ctx.h"

namespace kw::net {

class FdStream {
public:
    explicit FdStream(int fd) : fd_(fd) {}

    int fd() const { return fd_; }
    void set_read_deadline(Clock::time_point t) { deadline_ = t; }
    void clear_read_deadline() { deadline_ = Clock::time_point::max(); }

    // Waits until data can be read. Returns false (with ec set) on the deadline.
    bool wait_readable(boost::system::error_code& ec) {
        for (;;) {
            int timeout_ms = -1;
            if (deadline_ != Clock::time_point::max()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
                if (left <= 0) {
                    ec = boost::asio::error::timed_out;
                    return false;
                }
                timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
            }
            pollfd fd = {fd_, POLLIN, 0};
            int n = ::poll(&fd, 1, timeout_ms);
            if (n < 0) {
                if (errno == EINTR) continue;
                ec.assign(errno, boost::system::system_category());
                return false;
            }
            if (n == 0) continue;  // re-check the deadline
            return true;
        }
    }

    template <typename MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        auto b = *boost::asio::buffer_sequence_begin(buffers);
        // Without a deadline, a blocking receive waits in one call (a blocking socket;
        // whoever must end the wait shuts the socket down). Otherwise data
        // that is already there (the usual case once a request began arriving) is taken
        // without a poll first.
        bool waited = deadline_ == Clock::time_point::max();
        for (;;) {
            ssize_t n = ::recv(fd_, b.data(), b.size(), waited ? 0 : MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_readable(ec)) return 0;
                waited = true;
                continue;
            }
            if (n > 0) return static_cast<size_t>(n);
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            ec.assign(errno, boost::system::system_category());
            return 0;
        }
    }

    template <typename MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    int fd_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace kw::net
