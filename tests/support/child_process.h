#pragma once
// Runs a program for whole-binary tests: arguments, working folder, extra environment,
// its standard output and error collected in files that tests can poll.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kw::testing {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();  // kills and reaps the child if it still runs

    int pid() const { return pid_; }
    void signal(int sig);
    // Waits for the exit; returns the exit status, or -1 if it did not end in time
    // (128+N when killed by signal N).
    int wait(std::chrono::milliseconds timeout);
    bool running();

    std::string out() const;
    std::string err() const;
    // Polls standard error until it contains `text`; false on time-out or exit.
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);

private:
    int pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string out_path_, err_path_;
};

// A port that was free a moment ago on 127.0.0.1.
int free_port();
// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

}  // namespace kw::testing
