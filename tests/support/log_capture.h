#pragma once
// Collects the process log's lines for the life of the object.

#include <mutex>
#include <string>

#include "base/log.h"

namespace kw::testing {

class LogCapture {
public:
    LogCapture() {
        log::set_sink([this](const std::string& line) {
            std::lock_guard lock(mu_);
            text_ += line;
        });
    }
    ~LogCapture() { log::set_sink(nullptr); }
    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }

private:
    std::mutex mu_;
    std::string text_;
};

}  // namespace kw::testing
