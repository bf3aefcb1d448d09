#include "api/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "api/node_address.h"
#include "base/parallel.h"
#include "dispatch/detect.h"

namespace kw::api {

namespace {

constexpr auto kProbeDeadline = std::chrono::milliseconds(400);
constexpr auto kScanDeadline = std::chrono::seconds(20);
constexpr size_t kScanWorkers = 60;

struct PortKind {
    int port;
    const char* kind;
};
constexpr PortKind kPortTable[] = {{11434, "ollama"}, {1234, "lmstudio"}, {8000, "airllm"}, {8080, "lmstudio"}};

// Any address outside the local network serves: connecting a UDP socket sends nothing.
constexpr const char* kRouteProbeAddress = "192.0.2.1";  // TEST-NET-1, never routed to a real host

std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

json::Value to_json(const DiscoverCandidate& c) {
    json::Value v = json::Value::object();
    v["address"] = c.address;
    v["backend"] = c.hit.backend;
    v["api_base"] = c.hit.api_base;
    v["models"] = c.hit.models.empty() ? json::Value(nullptr) : json::Value(c.hit.models);
    return v;
}

std::optional<ProbeHit> probeOne(const Ctx& ctx, const std::string& host, int port, const std::string& hint) {
    const std::string base = "http://" + url_host(host) + ":" + std::to_string(port);
    auto ollama = [&]() -> std::optional<ProbeHit> {
        auto models = dispatch::DetectModels(ctx, base);
        if (!models) return std::nullopt;
        return ProbeHit{"ollama", base, *models};
    };
    auto openai = [&](const std::string& kind) -> std::optional<ProbeHit> {
        auto models = dispatch::DetectOpenAIModels(ctx, base + "/v1");
        if (!models) return std::nullopt;
        return ProbeHit{kind, base + "/v1", *models};
    };
    if (hint.empty()) {
        if (auto hit = ollama()) return hit;
        return openai("lmstudio");
    }
    if (hint == "ollama") return ollama();
    return openai(hint);
}

std::optional<std::string> local_subnet() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    inet_pton(AF_INET, kRouteProbeAddress, &remote.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    close(fd);
    if (!ok) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    std::string ip = text;
    return ip.substr(0, ip.rfind('.'));
}

std::vector<DiscoverCandidate> scan_subnet(const Ctx& ctx, const ScanOptions& options) {
    Ctx scan = ctx.with_timeout(kScanDeadline);
    auto skipped = [&](const std::string& host) {
        return std::find(options.skip_hosts.begin(), options.skip_hosts.end(), host) != options.skip_hosts.end();
    };
    struct Job {
        std::string host;
        PortKind pk;
    };
    std::vector<Job> jobs;
    jobs.reserve(4 * 255);
    if (!skipped("127.0.0.1"))
        for (const auto& pk : kPortTable) jobs.push_back({"127.0.0.1", pk});
    for (int n = 1; n <= 254; ++n) {
        std::string host = options.subnet + "." + std::to_string(n);
        if (host == "127.0.0.1" || skipped(host)) continue;  // 127.0.0.1 is already queued
        for (const auto& pk : kPortTable) jobs.push_back({host, pk});
    }

    std::mutex mu;
    std::vector<DiscoverCandidate> found;
    parallel_for(jobs.size(), kScanWorkers, [&](size_t j) {
        if (scan.done()) return;
        const Job& job = jobs[j];
        auto hit = probeOne(scan.with_timeout(kProbeDeadline), job.host, job.pk.port, job.pk.kind);
        if (!hit || isOwnCoordinator(job.host, job.pk.port, options.coordinator_port)) return;
        std::lock_guard lock(mu);
        found.push_back({job.host + ":" + std::to_string(job.pk.port), std::move(*hit)});
    });
    return found;
}

}  // namespace kw::api
