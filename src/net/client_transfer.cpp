#include "net/client_transfer.h"

#include <exception>

namespace kw::net {

namespace {

bool deliver(Transfer& t, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
        return (*t.on_line)(line);
    } catch (const std::exception& e) {
        t.fail = e.what();
    } catch (...) {
        t.fail = "line handler failed";
    }
    return false;
}

}  // namespace

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool pass_head(Transfer& t) {
    if (t.head_passed) return true;
    t.head_passed = true;
    t.resp.status = t.status;
    return (*t.on_head)(t.resp);
}

// Streams split like Go's bufio.Scanner with ScanLines and a kMaxStreamLine buffer: the line
// and its '\n' must fit the buffer, so a line of kMaxStreamLine bytes or more is too long.
bool take_body(Transfer& t, std::string_view data) {
    if (t.on_data) {
        if (!pass_head(t) || !(*t.on_data)(data)) {
            t.stopped = true;
            return false;
        }
        return true;
    }
    if (!t.on_line || t.status != 200) {
        t.resp.body.append(data);
        return true;
    }
    std::string_view rest = data;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            if (t.pending.size() + rest.size() >= kMaxStreamLine) {
                t.fail = "bufio.Scanner: token too long";
                return false;
            }
            t.pending.append(rest);
            break;
        }
        if (t.pending.size() + nl >= kMaxStreamLine) {
            t.fail = "bufio.Scanner: token too long";
            return false;
        }
        bool go_on;
        if (t.pending.empty()) {
            go_on = deliver(t, rest.substr(0, nl));
        } else {
            t.pending.append(rest.substr(0, nl));
            go_on = deliver(t, t.pending);
            t.pending.clear();
        }
        rest.remove_prefix(nl + 1);
        if (!go_on) {
            if (t.fail.empty()) t.stopped = true;
            return false;
        }
    }
    return true;
}

Status finish_body(Transfer& t) {
    if (!t.stopped && t.on_data && !pass_head(t)) t.stopped = true;  // an answer without a body
    if (!t.stopped && t.on_line && t.status == 200 && !t.pending.empty()) {
        std::string last = std::move(t.pending);
        t.pending.clear();
        deliver(t, last);
        if (!t.fail.empty()) return Error(t.fail);
    }
    return {};
}

}  // namespace kw::net
