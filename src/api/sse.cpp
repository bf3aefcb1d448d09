#include "api/sse.h"

namespace kw::api {

Result<std::unique_ptr<SSEWriter>> SSEWriter::New(net::ResponseWriter& w) {
    auto& h = w.header();
    h.set("Content-Type", "text/event-stream");
    h.set("Cache-Control", "no-cache");
    h.set("Connection", "keep-alive");
    h.set("X-Accel-Buffering", "no");
    if (!w.flush()) return Error("response writer does not support flushing: feature not supported");
    return std::unique_ptr<SSEWriter>(new SSEWriter(w));
}

Status SSEWriter::write(const std::string& frame) {
    if (w_.write(frame) < frame.size()) return Error("write: broken pipe");
    w_.flush();
    return {};
}

Status SSEWriter::WriteData(const std::string& text) { return write("data: " + text + "\n\n"); }

Status SSEWriter::WriteEvent(const std::string& event, const std::string& text) {
    std::string frame;
    if (!event.empty()) frame = "event: " + event + "\n";
    return write(frame + "data: " + text + "\n\n");
}

Status SSEWriter::Done() { return write("data: [DONE]\n\n"); }

void statusEmitter::Emit(activity::Activity a) {
    a.request_id = request_id_;
    a.client_id = client_id_;
    if (a.timestamp == 0) a.timestamp = activity::now_ms();
    if (bus_) bus_->Record(a);
    if (!sse_) return;
    if (a.kind != "planning" && a.kind != "inference" && a.kind != "tool_call" && a.kind != "node_selected") return;
    json::Value data = json::Value::object();
    data["detail"] = a.detail;
    data["kind"] = a.kind;
    data["label"] = a.label;
    data["node"] = a.node;
    (void)sse_->WriteEvent("status", json::encode_compact(data));  // a client that left is the request's concern
}

}  // namespace kw::api
