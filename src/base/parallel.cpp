#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "base/log.h"

namespace kw {

void parallel_for(size_t count, size_t workers, const std::function<void(size_t)>& fn) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                fn(i);
            } catch (const std::exception& e) {
                log::printf("parallel work item {} failed: {}", i, e.what());
            } catch (...) {
                log::printf("parallel work item {} failed", i);
            }
        }
    };
    std::vector<std::thread> threads;
    size_t extra = std::min(count, std::max<size_t>(workers, 1)) - (count > 0 ? 1 : 0);
    threads.reserve(extra);
    for (size_t t = 0; t < extra; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::exception&) {
            break;  // out of threads: fewer workers share the items
        }
    }
    work();
    for (auto& t : threads) t.join();
}

}  // namespace kw
