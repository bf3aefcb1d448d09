// Who can reach the coordinator and what they can make it hold, tried as someone else on the
// same machine or network would: where it listens, the key it generates, the page's login,
// body caps, per-address connection shares, terminal caps and the modes of its files.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/coordinator_process.h"
#include "support/fake_model_server.h"
#include "support/raw_http.h"

namespace kw::testing {
namespace {

using namespace std::chrono_literals;

// Appends extra_yaml to the quiet base configuration, so what a test passes must be whole
// top-level entries, each ending in a newline.
class Coordinator : public CoordinatorProcess {
public:
    explicit Coordinator(const std::string& extra_yaml = "", const TempDir* dir = nullptr)
        : CoordinatorProcess(kQuietConfig + extra_yaml, {}, dir) {}
};

// Reads until the stream ends and does not ask for a size first, which matters for /proc files
// because they report a size of 0. A file that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process's resident memory in kB.
long rss_kb(int pid) {
    // The line holds padding, a number and "kB"; stol skips the padding and stops after the
    // digits. Without such a line, for instance once the process is gone, the result is -1.
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // Keeps the permission bits only. A missing file gives 0, which matches none of the modes
    // expected below, so it fails the check.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string request(const std::string& method, const std::string& path, const std::string& headers = "",
                    const std::string& body = "") {
    // Asks the server to close after answering, so the reader can tell where the exchange ends.
    // Each line passed in headers must bring its own line break.
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    // Sent even for an empty body when the method is not GET, so that a POST such as the logout
    // states that nothing follows.
    if (!body.empty() || method != "GET") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

TEST(Listening, TheDefaultSocketIsOnLoopbackOnly) {
    Coordinator c;
    ASSERT_TRUE(c.ready()) << c.log();
    EXPECT_NE(c.log().find("kilnworth listening on 127.0.0.1:" + std::to_string(c.port())), std::string::npos);
    // The kernel's own table of listening sockets: local address and port in hex.
    char wanted[32];
    // The colon and the trailing space tie the match to the whole port: 8080 becomes ":1F90 ".
    std::snprintf(wanted, sizeof wanted, ":%04X ", c.port());
    // Both tables are searched, so an extra listener on an IPv6 address would be found as well.
    std::istringstream tcp(read_text("/proc/net/tcp") + read_text("/proc/net/tcp6"));
    std::vector<std::string> listeners;
    for (std::string line; std::getline(tcp, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket. The heading line has no such value in that column and
        // drops out here.
        if (state == "0A" && (local + " ").find(wanted) != std::string::npos) listeners.push_back(local);
    }
    EXPECT_EQ(listeners, std::vector<std::string>{"0100007F" + std::string(wanted).substr(0, 5)});
}

// A second host: a network namespace joined to this one by a veth pair. Needs root.
class OtherHost {
public:
    OtherHost() {
        // Returning here leaves name_ empty and ready_ false, so the destructor has nothing to
        // undo and the test is skipped.
        if (::geteuid() != 0 || std::system("ip -V >/dev/null 2>&1") != 0) return;
        // Yields 20 to 219, always a valid address byte, and keeps test processes running side by
        // side apart in nearly all cases. Process 12345, for example, gets 145 + 20 = 165.
        int n = ::getpid() % 200 + 20;
        name_ = "kwacc" + std::to_string(::getpid());
        host_ip_ = "10.213." + std::to_string(n) + ".1";
        peer_ip_ = "10.213." + std::to_string(n) + ".2";
        // Kept short because Linux allows 15 characters in an interface name, and a process number
        // and one more letter are still to come.
        std::string v = "kwa" + std::to_string(::getpid());
        // Creates the namespace and a linked pair of interfaces, moves the "n" end inside, then
        // gives both ends an address and brings them up. The && chain stops at the first step that
        // fails.
        std::string script = "ip netns add " + name_ + " && ip link add " + v + "h type veth peer name " + v + "n" +
                             " && ip link set " + v + "n netns " + name_ + " && ip addr add " + host_ip_ + "/30 dev " +
                             v + "h && ip link set " + v + "h up && ip netns exec " + name_ + " ip addr add " + peer_ip_ +
                             "/30 dev " + v + "n && ip netns exec " + name_ + " ip link set " + v + "n up && ip netns exec " +
                             name_ + " ip link set lo up";
        // If the chain breaks off halfway, ready_ is false but name_ is set, so the destructor
        // still removes what was created.
        ready_ = std::system((script + " >/dev/null 2>&1").c_str()) == 0;
        veth_ = v + "h";
    }
    ~OtherHost() {
        if (name_.empty()) return;
        // Deleting the namespace removes its end of the pair, and with it this end.
        (void)std::system(("ip netns del " + name_ + " >/dev/null 2>&1; ip link del " + veth_ + " >/dev/null 2>&1").c_str());
    }
    bool ready() const { return ready_; }
    const std::string& host_ip() const { return host_ip_; }

    // One exchange made from inside the namespace, to `ip:port` on this side.
    std::string exchange(const std::string& ip, int port, const std::string& req) const {
        std::string out;
        // setns changes the namespace of the calling thread only, so a thread made for one
        // exchange enters the other side and the test's own thread stays where it is.
        std::thread t([&] {
            int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
            ::close(ns);
            // The socket has to be opened after setns, since a socket belongs to the namespace its
            // thread was in when it was created.
            out = raw_exchange_on(connect_tcp(ip, port), req, 5s);
        });
        // Joined before out is read, as the thread writes to it.
        t.join();
        return out;
    }

private:
    std::string name_, veth_, host_ip_, peer_ip_;
    bool ready_ = false;
};

TEST(Listening, BeyondLoopbackAKeyIsMadeAndNeeded) {
    OtherHost other;
    if (!other.ready()) GTEST_SKIP() << "needs root and iproute2 for a second network namespace";
    ::umask(022);
    TempDir dir;
    dir.write("config.yaml", std::string(kQuietConfig) + "bind_address: " + other.host_ip() + "\n");
    const int port = free_port();
    const std::vector<std::string> args = {"-config", "config.yaml", "-port", std::to_string(port)};
    // Runs in the temporary folder, so the relative name config.yaml leads to the file written
    // above. Held by pointer so that the restart below can replace it.
    auto c = std::make_unique<ChildProcess>(KW_BINARY, args, dir.path());
    ASSERT_TRUE(c->wait_for_err("kilnworth listening on " + other.host_ip(), 10s)) << c->err();

    std::string config = read_text(dir.file("config.yaml"));
    std::smatch m;
    // The configuration written above has no key, so one found here was added by the coordinator:
    // 64 hex digits, which is 32 bytes.
    ASSERT_TRUE(std::regex_search(config, m, std::regex("api_key: ([0-9a-f]{64})"))) << config;
    const std::string key = m[1];
    // The umask of 022 alone would allow 0644, so the file holding the key must have been
    // restricted on purpose.
    EXPECT_EQ(mode_of(dir.file("config.yaml")), 0600u);
    EXPECT_NE(c->err().find("a new one is in auth.api_key of"), std::string::npos) << c->err();
    // The log says where the key can be found but does not contain the key itself.
    EXPECT_EQ(c->err().find(key), std::string::npos);

    // Sends the request from inside the namespace, so the coordinator sees a caller that is not on
    // loopback.
    auto from_other = [&](const std::string& path, const std::string& headers = "") {
        return parse_response(other.exchange(other.host_ip(), port, request("GET", path, headers))).status;
    };
    EXPECT_EQ(from_other("/health"), 200);
    // The page loads without the key, as it must for someone to be able to log in there; the data
    // behind it does not.
    EXPECT_EQ(from_other("/"), 200);
    EXPECT_EQ(from_other("/api/memo"), 401);
    EXPECT_EQ(from_other("/api/memo", "Authorization: Bearer " + key + "\r\n"), 200);
    EXPECT_EQ(connect_tcp("127.0.0.1", port), -1);  // bound to that address alone

    // The next start keeps the key it made.
    c->signal(SIGTERM);
    // The first process must be gone before the next line. The new one is started before the old
    // object is destroyed, and both use the same port.
    ASSERT_EQ(c->wait(15s), 0);
    c = std::make_unique<ChildProcess>(KW_BINARY, args, dir.path());
    ASSERT_TRUE(c->wait_for_err("kilnworth listening on", 10s)) << c->err();
    EXPECT_EQ(c->err().find("a new one is in auth.api_key"), std::string::npos);
    // Checked together with the missing log message above: no new key was announced, and the old
    // one is still in the file.
    EXPECT_NE(read_text(dir.file("config.yaml")).find(key), std::string::npos);
}

TEST(Login, CookieSessionsLogoutAndSlowedGuesses) {
    Coordinator c("auth:\n  api_key: s3cret\n");
    ASSERT_TRUE(c.ready()) << c.log();
    const std::string json = "Content-Type: application/json\r\n";
    // The second argument is the client's source address. Linux treats the whole 127 range as
    // loopback, so one machine can play several clients.
    auto login = [&](const std::string& key, const std::string& from = "127.0.0.1") {
        return parse_response(
            raw_exchange_on(connect_tcp("127.0.0.1", c.port(), from), request("POST", "/api/auth/login", json, "{\"key\":\"" + key + "\"}")));
    };
    EXPECT_EQ(http(c.port(), "GET", "/api/auth/status").body, "{\"authenticated\":false,\"required\":true}\n");

    auto ok = login("s3cret");
    ASSERT_EQ(ok.status, 200) << ok.body;
    std::smatch m;
    std::string set_cookie = ok.header("set-cookie");
    // The cookie carries a 64-digit token in place of the key. HttpOnly hides it from scripts in
    // the page, and SameSite=Strict keeps browsers from sending it with requests that come from
    // other sites.
    ASSERT_TRUE(std::regex_match(set_cookie, m,
                                 std::regex("(kilnworth_session_\\d+=[0-9a-f]{64}); Path=/; HttpOnly; SameSite=Strict")))
        << set_cookie;
    EXPECT_EQ(set_cookie.find("s3cret"), std::string::npos);
    const std::string cookie = "Cookie: " + m[1].str() + "\r\n";
    EXPECT_EQ(http(c.port(), "GET", "/api/memo", cookie).status, 200);
    EXPECT_EQ(http(c.port(), "GET", "/api/auth/status", cookie).body, "{\"authenticated\":true,\"required\":true}\n");
    // The WebSocket routes take the cookie too (a browser sends it with the upgrade).
    std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    auto ws = [&](const std::string& extra) {
        // Written out by hand because request() adds "Connection: close", which would contradict
        // the upgrade.
        std::string req = "GET /ws/join HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + extra + "\r\n";
        // After a 101 the connection stays open, so the 1s limit is what ends the exchange.
        return parse_response(raw_exchange(c.port(), req, 1s)).status;
    };
    EXPECT_EQ(ws(""), 401);
    EXPECT_EQ(ws(cookie), 101);

    auto out = parse_response(raw_exchange(c.port(), request("POST", "/api/auth/logout", cookie)));
    EXPECT_EQ(out.status, 200);
    // A browser drops a cookie when the same name and path arrive with Max-Age=0, so the name is
    // cut out of the login's cookie and compared.
    EXPECT_EQ(out.header("set-cookie"), m[1].str().substr(0, m[1].str().find('=')) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    // Sends the old cookie again, as a client that ignored the removal could. The 401 shows that
    // the session has also ended on the server.
    EXPECT_EQ(http(c.port(), "GET", "/api/memo", cookie).status, 401);

    // Guessing from another address: ten wrong keys, then even the right one waits.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(login("guess" + std::to_string(i), "127.0.0.3").status, 401) << i;
    // The eleventh attempt from this address. It is refused although the key is right, so a
    // guesser cannot learn that it was.
    auto slowed = login("s3cret", "127.0.0.3");
    EXPECT_EQ(slowed.status, 429);
    EXPECT_EQ(slowed.header("retry-after"), "60");
    auto bearer = parse_response(raw_exchange_on(connect_tcp("127.0.0.1", c.port(), "127.0.0.3"),
                                                 request("GET", "/api/memo", "Authorization: Bearer s3cret\r\n")));
    // The wait belongs to the address and not to the login route, so sending the key as a bearer
    // token does not get round it.
    EXPECT_EQ(bearer.status, 429);
    EXPECT_EQ(login("s3cret").status, 200);  // other addresses are not held up
    EXPECT_NE(c.log().find("auth: wrong key from 127.0.0.3 (POST /api/auth/login)"), std::string::npos);
    // The ten wrong keys all begin with "guess", so one search shows that none of them was logged.
    EXPECT_EQ(c.log().find("guess"), std::string::npos);
    EXPECT_EQ(c.log().find("s3cret"), std::string::npos);
}

TEST(Bounds, UnauthorisedBodiesAreNeverHeld) {
    Coordinator c("auth:\n  api_key: s3cret\n");
    ASSERT_TRUE(c.ready()) << c.log();
    // Measured once the coordinator is ready, so the memory it needs to start is not counted as
    // growth.
    const long before = rss_kb(c.proc().pid());
    std::atomic<long> peak{before};
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    // Samples during the uploads, since memory taken for a body could be released again before a
    // single reading at the end.
    std::thread sampler([&] {
        while (!done) {
            long now = rss_kb(c.proc().pid());
            if (now > peak) peak = now;
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            int fd = connect_tcp("127.0.0.1", c.port());
            ASSERT_GE(fd, 0);
            // Declared and chunked bodies alike, sent as fast as the server takes them.
            std::string head = i % 2 == 0 ? "POST /api/memo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000000\r\n\r\n"
                                          : "POST /api/memo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
            // A server that has stopped reading would block send indefinitely once the buffers are
            // full. After two seconds the send fails and the loop below ends.
            timeval tv{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            // 1 << 20 is 1048576 bytes, or 100000 in hex, which is the chunk size written in front
            // of the piece on the next line.
            std::string piece(1 << 20, 'x');
            if (i % 2 == 1) piece = "100000\r\n" + piece + "\r\n";
            // 200 pieces make 209715200 bytes, a little more than the 200000000 declared by the
            // clients that send a length.
            for (int sent = 0; sent < 200; ++sent)
                if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // "HTTP/1.1 401" is exactly 12 characters, so the status is found within that prefix.
            if (n > 12 && std::string(buf, 12).find("401") != std::string::npos) ++refused;
            close(fd);
        });
    }
    for (auto& t : clients) t.join();
    // Set only after the clients have finished, so that sampling covers all of their uploads; the
    // sampler ends once it sees the flag.
    done = true;
    sampler.join();
    // The figures are in kB, so the bound is 20 MiB, against roughly 1.6 GB offered by the eight
    // clients together.
    EXPECT_LT(peak - before, 20 * 1024) << "RSS grew from " << before << " kB to " << peak << " kB";
    // One is enough: when a server closes a connection with unread data, the reset may destroy the
    // answer before the client reads it, so not every client is sure to see the 401.
    EXPECT_GE(refused, 1);

    // With the key, a body beyond the route's cap is refused from its declared length alone.
    auto big = parse_response(raw_exchange(
        c.port(), "POST /api/memo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n"
                  "Content-Length: 200000000\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "request body too large\n");
}

TEST(Bounds, OneAddressCannotStarveAnotherAndTerminalsAreCapped) {
    TempDir dir;
    // Both caps are set very low so that a handful of requests reaches them.
    Coordinator c("max_connections_per_client: 4\nmax_terminals: 1\nworkspace:\n  root: " + dir.path() +
                  "\n  trusted: [" + dir.path() + "]\n");
    ASSERT_TRUE(c.ready()) << c.log();
    std::vector<int> held;
    // These connections send nothing. Merely being open is enough to use up the address's share of
    // four.
    for (int i = 0; i < 4; ++i) held.push_back(connect_tcp("127.0.0.1", c.port(), "127.0.0.4"));
    // Gives the coordinator time to accept and count the four connections before the fifth
    // arrives.
    std::this_thread::sleep_for(100ms);
    auto refused = parse_response(raw_exchange_on(connect_tcp("127.0.0.1", c.port(), "127.0.0.4"), request("GET", "/health")));
    EXPECT_EQ(refused.status, 503);
    auto other = parse_response(raw_exchange_on(connect_tcp("127.0.0.1", c.port(), "127.0.0.5"), request("GET", "/health")));
    EXPECT_EQ(other.status, 200);
    for (int fd : held) close(fd);

    const std::string json = "Content-Type: application/json\r\n";
    EXPECT_EQ(parse_response(raw_exchange(c.port(), request("POST", "/api/terminal/start", json, "{\"shell\":\"sh\"}"))).status, 200);
    // The first shell keeps running after its start request has been answered, so it still holds
    // the only place.
    auto second = parse_response(raw_exchange(c.port(), request("POST", "/api/terminal/start", json, "{\"shell\":\"sh\"}")));
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.body, "too many terminals\n");
}

TEST(Files, WhatTheCoordinatorWritesIsOwnerOnly) {
    FakeModelServer model;
    TempDir dir;
    TempDir folder;
    // A file that already exists keeps its mode when it is opened, so this checks that the
    // coordinator also tightens what it finds.
    dir.write("kilnworth.db", "");  // left world-readable by an older start
    ::chmod(dir.file("kilnworth.db").c_str(), 0644);
    ::umask(022);
    // The umask set just before is inherited by the coordinator, so new files would come out as
    // 0644 unless it asks for less. The relative "mem" ends up inside dir, where the modes are
    // checked below.
    CoordinatorProcess c("prewarm_model: false\nmemory:\n  enabled: true\n  dir: mem\nprovider:\n  ollama_url: " +
                             model.url() + "\nworkspace:\n  root: " + folder.path() + "\n",
                         {}, &dir);
    ASSERT_TRUE(c.ready()) << c.log();
    const std::string json = "Content-Type: application/json\r\n";
    EXPECT_EQ(parse_response(raw_exchange(c.port(), request("POST", "/api/memo", json, "{\"text\":\"a secret memo\"}"))).status,
              201);
    // Storing a memory makes the coordinator write mem/vectors.json, which is checked after the
    // stop.
    auto remembered = parse_response(raw_exchange(c.port(), request("POST", "/api/memory", json, "{\"text\":\"remember this\"}")));
    EXPECT_EQ(remembered.status, 201) << remembered.body;
    EXPECT_EQ(parse_response(raw_exchange(c.port(), request("PUT", "/api/workspace/file", json,
                                                            "{\"path\":\".kilnworth/chat-export-1.md\",\"content\":\"# chat\"}")))
                  .status,
              200);
    EXPECT_EQ(parse_response(raw_exchange(c.port(), request("PUT", "/api/workspace/file", json,
                                                            "{\"path\":\"src/main.go\",\"content\":\"package main\"}")))
                  .status,
              200);
    // The write-ahead log exists while the coordinator runs.
    EXPECT_EQ(mode_of(dir.file("kilnworth.db-wal")), 0600u);
    c.proc().signal(SIGTERM);
    // Waits for a clean exit, so the modes below are those of the files as the coordinator leaves
    // them.
    ASSERT_EQ(c.proc().wait(15s), 0);
    for (const char* file : {"kilnworth.db", "mem/vectors.json"}) EXPECT_EQ(mode_of(dir.file(file)), 0600u) << file;
    // A directory needs the execute bit to be entered, so owner-only is 0700 here and not 0600.
    EXPECT_EQ(mode_of(dir.file("mem")), 0700u);
    // Written through the same route as src/main.go, so the .kilnworth folder in the path is what
    // makes this file private.
    EXPECT_EQ(mode_of(folder.file(".kilnworth/chat-export-1.md")), 0600u);
    EXPECT_EQ(mode_of(folder.file("src/main.go")), 0644u);  // the project's own files follow the umask
}

}  // namespace
}  // namespace kw::testing
