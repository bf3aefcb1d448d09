#pragma once
// The chat pipeline's stages are written once; how an answer reaches the client — one JSON
// body, or server-sent events in OpenAI's chunk format — is a delivery.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "dispatch/invoke_result.h"
#include "net/http.h"
#include "store/store.h"

namespace kw::dispatch {
class Pool;
}
namespace kw::browser {
struct Contribution;
}

namespace kw::api {

class SSEWriter;
struct ChatRequest;
struct ChatAnswer;

// The chosen answer of a hybrid run and its worker label.
struct HybridOutcome {
    dispatch::InvokeResult result;
    std::string worker;
};

// How one chat request's outcome reaches its client. Calls come from the request's own
// thread, in pipeline order.
class ChatDelivery {
public:
    virtual ~ChatDelivery() = default;

    // The stream that progress records are mirrored to as `status` events, if any.
    virtual SSEWriter* status_stream() = 0;
    // Asks the model for the answer, passing pieces on as they arrive where the client can
    // take them.
    virtual Result<dispatch::InvokeResult> generate(const Ctx& ctx, dispatch::Pool& pool, const std::string& model,
                                                    const std::string& text, const std::string& provider) = 0;
    // The same for a structured chat.
    virtual Result<dispatch::InvokeResult> generate_chat(const Ctx& ctx, dispatch::Pool& pool,
                                                         const std::string& model, const dispatch::ChatCall& call,
                                                         const std::string& provider) = 0;
    // An answer that came whole (cache, chain, hybrid) rather than piece by piece.
    virtual void whole_answer(const ChatAnswer& answer) = 0;
    // Browser nodes contributed to the answer (called once, before generation).
    virtual void contributed(const std::vector<browser::Contribution>& contributions) = 0;
    // The error's status says what kind of failure it was (see openai_error.h).
    virtual void fail(const Error& error) = 0;
    // `worker` names who answered (empty for cached answers).
    virtual void finish(const ChatAnswer& answer, bool grounded, const std::string& worker) = 0;

    // Kind of the event logged for a served answer.
    virtual const char* event_kind() const = 0;
    // Whether the task keeps the plan or chain trace behind the answer.
    virtual bool keeps_plan() const = 0;
    // A stream ends before its records are written, so the client is not kept waiting on
    // the cache and the store; a plain answer is sent once its task can be read back.
    virtual bool finishes_before_records() const = 0;
};

// Server-sent events in OpenAI's chunk format. A client that asked for progress events
// gets the headers at once; any other gets them with the first chunk, so that a failure
// before the answer starts is told with its own status.
Result<std::unique_ptr<ChatDelivery>> new_stream_delivery(const net::Request& r, net::ResponseWriter& w,
                                                        const ChatRequest& req, const std::string& task_id);

// The task row of a chat request, before its outcome is known.
store::Task new_chat_task(const ChatRequest& req, const std::string& prompt, const std::string& task_id);

}  // namespace kw::api
