#pragma once
// Bounded fan-out for short parallel work such as probes.

#include <cstddef>
#include <functional>

namespace kw {

// Runs fn(i) for every i in [0, count) on at most `workers` threads, the caller's among
// them, each taking the next index. If no more threads can be started the ones running
// (at least the caller's) finish the work. An exception from fn is logged and ends only
// that item.
void parallel_for(size_t count, size_t workers, const std::function<void(size_t)>& fn);

}  // namespace kw
