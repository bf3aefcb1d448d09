// Language server messages: the framing reader and writer on their own, and a hover through
// the coordinator's HTTP endpoint next to the same hover sent straight to the same server
// process by the client (the p50 difference is what the coordinator adds), for gopls and for
// clangd, typescript-language-server and pyright on their small projects; the direct runs
// of those also report the memory each server (with its children) holds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <dirent.h>

#include <fstream>

#include "lsp/client.h"
#include "lsp/jsonrpc.h"
#include "lsp/pool.h"
#include "support/language_servers.h"
#include "support/api_stack.h"
#include "support/eventually.h"
#include "support/go_module.h"
#include "support/raw_http.h"

namespace {

// A publishDiagnostics-like body of about `size` bytes.
std::string body_of_size(size_t size) {
    std::string item = R"({"range":{"start":{"line":14,"character":3},"end":{"line":14,"character":9}},"severity":1,"message":"x declared and not used"},)";
    std::string body = R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///m/a.go","diagnostics":[)";
    while (body.size() + item.size() < size) body += item;
    body.back() = ']';
    return body + "}}";
}

void BM_LspFrameRead(benchmark::State& state) {
    std::string body = body_of_size(static_cast<size_t>(state.range(0)));
    std::string stream;
    while (stream.size() < (size_t{8} << 20)) kw::lsp::append_frame(stream, body);
    std::string out;
    for (auto _ : state) {
        size_t pos = 0;
        kw::lsp::FrameReader reader([&](char* buf, size_t n) -> kw::Result<size_t> {
            size_t take = std::min(n, stream.size() - pos);
            std::memcpy(buf, stream.data() + pos, take);
            pos += take;
            return take;
        });
        while (reader.next(out).ok()) benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_LspFrameRead)->Arg(200)->Arg(4 << 10)->Arg(256 << 10);

void BM_LspFrameWrite(benchmark::State& state) {
    std::string body = body_of_size(static_cast<size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        out.clear();
        kw::lsp::append_frame(out, body);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LspFrameWrite)->Arg(200)->Arg(4 << 10)->Arg(256 << 10);

// A coordinator in this process with a Go module open, trusted and its gopls warmed up.
struct HoverSetup {
    kw::testing::TempDir dir;
    std::unique_ptr<kw::testing::ApiStack> stack;
    HoverSetup() {
        kw::testing::use_go_test_env();
        stack = std::make_unique<kw::testing::ApiStack>();
        std::string root = kw::testing::write_go_module(dir, "mod");
        kw::testing::http(stack->port(), "POST", "/api/workspace/root", "",
                          R"({"path":")" + root + R"(","trust":true})");
        kw::testing::eventually([&] { return stack->server->handlers().lspRunning(); }, std::chrono::seconds(30));
        (void)stack->server->handlers().lspGopls->Hover(kw::Ctx::background().with_timeout(std::chrono::seconds(30)),
                                                         "greet.go", {14, 19});
    }
};

HoverSetup& hover_setup() {
    static HoverSetup s;
    return s;
}

// One kept-alive connection, as the browser holds it.
class KeepAlive {
public:
    explicit KeepAlive(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~KeepAlive() { ::close(fd_); }
    std::string post(const std::string& path, const std::string& body) {
        std::string req = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(fd_, req.data(), req.size());
        std::string got;
        char buf[8192];
        size_t need = std::string::npos;
        while (need == std::string::npos || got.size() < need) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            size_t end = got.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                size_t cl = got.find("Content-Length: ");
                need = end + 4 + std::stoul(got.substr(cl + 16));
            }
        }
        return got;
    }

private:
    int fd_ = -1;
};

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Resident memory of the process group `pgid` (a server and what it started), in MiB.
double group_rss_mib(int pgid) {
    double kib = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    for (dirent* e; (e = ::readdir(proc)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pg = 0;
        if (std::sscanf(line.c_str() + line.rfind(')') + 2, "%c %d %d", &state, &ppid, &pg) != 3 || pg != pgid) continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        for (std::string l; std::getline(status, l);)
            if (l.starts_with("VmRSS:")) kib += std::stod(l.substr(6));
    }
    ::closedir(proc);
    return kib / 1024;
}

void BM_LspHoverDirect(benchmark::State& state) {
    auto& client = *hover_setup().stack->server->handlers().lspGopls;
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = client.Hover(kw::Ctx::background().with_timeout(std::chrono::seconds(5)), "greet.go", {14, 19});
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    report(state, us);
    state.counters["rss_mib"] = group_rss_mib(client.pid());
}
BENCHMARK(BM_LspHoverDirect)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

void BM_LspHoverThroughCoordinator(benchmark::State& state) {
    KeepAlive conn(hover_setup().stack->port());
    const std::string body = R"({"path":"greet.go","line":14,"character":19})";
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string answer = conn.post("/api/lsp/hover", body);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (answer.find("Hello") == std::string::npos) state.SkipWithError("no hover text");
    }
    report(state, us);
}
BENCHMARK(BM_LspHoverThroughCoordinator)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// The three servers on one folder of their projects, each warmed up by one answered hover.
struct ServersSetup {
    struct Server {
        std::string language, file, body;
        kw::lsp::Position at;
    };
    kw::testing::TempDir dir;
    std::unique_ptr<kw::testing::ApiStack> stack;
    std::vector<Server> servers;
    ServersSetup() {
        kw::testing::use_language_server_path();
        stack = std::make_unique<kw::testing::ApiStack>();
        auto cpp = kw::testing::write_cpp_project(dir, "mixed");
        auto ts = kw::testing::write_ts_project(dir, "mixed");
        auto py = kw::testing::write_py_project(dir, "mixed");
        int port = stack->port();
        kw::testing::http(port, "POST", "/api/workspace/root", "", R"({"path":")" + cpp.root + R"(","trust":true})");
        servers = {{"cpp", cpp.file, "", {7, 13}}, {"typescript", ts.file, "", {7, 11}}, {"python", py.file, "", {9, 13}}};
        for (auto* p : {&cpp, &ts, &py})
            kw::testing::http(port, "POST", "/api/lsp/open", "",
                              nlohmann::json({{"path", p->file}, {"text", p->text}}).dump());
        for (auto& s : servers) {
            s.body = nlohmann::json({{"path", s.file}, {"line", s.at.line}, {"character", s.at.character}}).dump();
            kw::testing::eventually([&] {
                auto* c = client(s);
                auto h = c ? c->Hover(kw::Ctx::background().with_timeout(std::chrono::seconds(10)), s.file, s.at)
                           : kw::Result<std::string>(kw::Error("not running"));
                return h && h->find("hello") != std::string::npos;
            }, std::chrono::seconds(60));
        }
    }
    kw::lsp::Client* client(const Server& s) {
        auto& h = stack->server->handlers();
        return h.lspServers->client_for(kw::workspace::Root(h.wsFS), s.language, false);
    }
};

ServersSetup& servers_setup() {
    static ServersSetup s;
    return s;
}

void BM_LspServerHoverDirect(benchmark::State& state) {
    auto& setup = servers_setup();
    const auto& s = setup.servers[static_cast<size_t>(state.range(0))];
    auto* client = setup.client(s);
    if (!client) return state.SkipWithError(("no server for " + s.language).c_str());
    state.SetLabel(client->spec().name);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = client->Hover(kw::Ctx::background().with_timeout(std::chrono::seconds(5)), s.file, s.at);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    report(state, us);
    state.counters["rss_mib"] = group_rss_mib(client->pid());
}
BENCHMARK(BM_LspServerHoverDirect)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

void BM_LspServerHoverThroughCoordinator(benchmark::State& state) {
    auto& setup = servers_setup();
    const auto& s = setup.servers[static_cast<size_t>(state.range(0))];
    if (auto* c = setup.client(s)) state.SetLabel(c->spec().name);
    KeepAlive conn(setup.stack->port());
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::string answer = conn.post("/api/lsp/hover", s.body);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (answer.find("hello") == std::string::npos) state.SkipWithError("no hover text");
    }
    report(state, us);
}
BENCHMARK(BM_LspServerHoverThroughCoordinator)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

}  // namespace
