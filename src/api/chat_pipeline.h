#pragma once
// Pieces of the chat pipeline shared by the plain and the streamed answers.

#include <cstdint>
#include <string>

#include "base/ctx.h"
#include "store/store.h"

namespace kw::api {

// The chosen answer of a hybrid run and its worker label.
struct HybridOutcome {
    std::string content;
    std::string reasoning;
    std::string worker;
};

struct ChatRequest;

// The task row of a chat request, before its outcome is known.
store::Task newChatTask(const ChatRequest& req, const std::string& prompt, const std::string& task_id);

// Whole milliseconds since `start`, truncated.
int64_t elapsedMs(Clock::time_point start);

}  // namespace kw::api
