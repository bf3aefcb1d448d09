#pragma once
// JSON-RPC 2.0 as spoken with the children we run (the language server, MCP servers): the
// envelope of one message, and the table of our requests that wait for their replies.
// How messages are framed on the pipe is each protocol's own.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/error.h"

namespace kw::rpc {

// An error object of a response.
struct RpcError {
    int64_t code = 0;
    std::string message;
    std::string protocol;  // names the protocol in text()

    // "<protocol> error <code>: <message>"
    std::string text() const;
};

// One message in either direction. A message without an id is a notification; with an id
// and a method a request; with an id only a response.
struct Envelope {
    std::optional<nlohmann::json> id;  // as sent (integer or string)
    std::string method;
    nlohmann::json params;  // null when absent
    nlohmann::json result;  // null when absent
    std::optional<RpcError> error;
};

// Decodes one message of `protocol` ("lsp", "mcp"); errors read
// "<package>: decode message: ..." in the words of Go's decoder.
Result<Envelope> decode_envelope(std::string_view body, std::string_view package, std::string_view protocol);

// Requests waiting for their replies, matched by integer id. The reader hands a reply over
// without ever blocking on the caller; when the peer is gone every waiting call fails at
// once and new ones are refused until the next peer.
//
// Thread safety: every operation may be called from any thread.
class PendingCalls {
public:
    enum class Outcome { replied, closed, ctx_ended };
    class Ticket;

    // Registers a call under `id`; null while no peer is accepted. The ticket unregisters
    // itself when it goes.
    std::unique_ptr<Ticket> open(int64_t id);
    // Waits for the ticket's reply, the peer's end or the context's end.
    Outcome wait(const Ctx& ctx, Ticket& ticket, Envelope& reply);
    // The ticket's reply or the peer's end when either has come, without waiting.
    std::optional<Outcome> try_take(Ticket& ticket, Envelope& reply);
    // Hands the reply to the call waiting under its id; dropped when there is none.
    void deliver(Envelope reply);
    // A peer is there: calls are taken.
    void accept();
    // The peer is gone: waiting calls fail, new ones are refused.
    void close_all();

private:
    struct Box {
        std::mutex m;
        std::condition_variable cv;
        bool filled = false;
        bool closed = false;
        Envelope reply;
    };
    void forget(int64_t id);

    std::mutex mu_;
    std::map<int64_t, std::shared_ptr<Box>> pending_;  // guarded by mu_
    bool accepting_ = false;                           // guarded by mu_
};

class PendingCalls::Ticket {
public:
    ~Ticket() { owner_->forget(id_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

private:
    friend class PendingCalls;
    Ticket(PendingCalls* owner, int64_t id, std::shared_ptr<Box> box) : owner_(owner), id_(id), box_(std::move(box)) {}
    PendingCalls* owner_;
    int64_t id_;
    std::shared_ptr<Box> box_;
};

}  // namespace kw::rpc
