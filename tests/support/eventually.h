#pragma once
// Polling for a condition in tests, with a bound.

#include <chrono>
#include <thread>

namespace kw::testing {

// Polls `pred` every 20 ms until it holds or `timeout` passes; returns its last answer.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace kw::testing
