#pragma once
// Server-sent events over an HTTP answer, and the emitter that turns progress records
// into `status` events of such a stream.

#include <memory>
#include <string>

#include "activity/activity.h"
#include "base/error.h"
#include "net/http.h"

namespace kw::api {

class SSEWriter {
public:
    // Sets the event-stream headers and flushes them at once (status 200).
    static Result<std::unique_ptr<SSEWriter>> New(net::ResponseWriter& w);

    Status WriteData(const std::string& text);
    Status WriteEvent(const std::string& event, const std::string& text);
    Status Done();

private:
    explicit SSEWriter(net::ResponseWriter& w) : w_(w) {}
    Status write(const std::string& frame);
    net::ResponseWriter& w_;
};

// Records activities on the bus under one request's identity and, with a stream attached,
// sends the progress kinds to the client as `status` events.
class statusEmitter : public activity::Emitter {
public:
    statusEmitter(SSEWriter* sse, activity::Bus* bus, std::string request_id, std::string client_id)
        : sse_(sse), bus_(bus), request_id_(std::move(request_id)), client_id_(std::move(client_id)) {}
    void Emit(activity::Activity a) override;

private:
    SSEWriter* sse_;
    activity::Bus* bus_;
    std::string request_id_;
    std::string client_id_;
};

}  // namespace kw::api
