// The fake model server as a program, for manual tries and whole-binary tests:
//   fake_model_server [-port N] [-response TEXT] [-models a,b] [-delay-ms N] [-key K] [-strict-models 1]
//                     [-stream-pieces N -piece-bytes B]   (a long streamed answer)
//                     [-chunk-delay-ms N] [-stamp-wall-ms 1] (pieces paced, or carrying the
//                                                             wall-clock ms they were sent at)
//                     [-prompt-controls 1] (prompts may hold sleep=N and pace=N, in ms)
//                     [-log-requests 1]    ("request METHOD PATH" on standard output)
// Prints "listening on PORT" once it accepts connections; stops on SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include "support/fake_model_server.h"

int main(int argc, char** argv) {
    kw::testing::FakeScript script;
    int port = 0;
    size_t piece_bytes = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "-port") port = std::stoi(value);
        else if (flag == "-response") script.response = value;
        else if (flag == "-delay-ms") script.delay = std::chrono::milliseconds(std::stoi(value));
        else if (flag == "-key") script.require_key = value;
        else if (flag == "-strict-models") script.strict_models = value == "1";
        else if (flag == "-stream-pieces") script.chunks.assign(std::stoul(value), std::string(64, 'x'));
        else if (flag == "-piece-bytes") piece_bytes = std::stoul(value);
        else if (flag == "-chunk-delay-ms") script.chunk_delay = std::chrono::milliseconds(std::stoi(value));
        else if (flag == "-stamp-wall-ms") script.stamp_chunks = script.stamp_wall_ms = value == "1";
        else if (flag == "-prompt-controls") script.prompt_controls = value == "1";
        else if (flag == "-log-requests") script.log_requests = value == "1";
        else if (flag == "-models") {
            script.models.clear();
            size_t start = 0;
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                script.models.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    if (piece_bytes > 0)
        for (auto& c : script.chunks) c.assign(piece_bytes, 'x');
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    kw::testing::FakeModelServer server(script, "127.0.0.1:" + std::to_string(port));
    std::printf("listening on %d\n", server.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
