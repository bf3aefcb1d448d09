/*
 * Turns a JSON text into an Envelope and brings replies back to the calls that wait for them. A
 * call opens a ticket, which shares a Box with the table; deliver() fills the box found under the
 * reply's id, and wait() or try_take() empties it. The table's mutex guards the map and the
 * accepting flag, each box's own mutex guards its contents, and the two are not held together.
 * accept() has to run before open() gives out tickets, and again after close_all().
 */
#include "rpc/message.h"

#include "base/json_in.h"

namespace kw::rpc {

std::string RpcError::text() const { return protocol + " error " + std::to_string(code) + ": " + message; }

Result<Envelope> decode_envelope(std::string_view body, std::string_view package, std::string_view protocol) {
    const std::string pkg(package);
    auto fail = [&](const std::string& why) { return Error(pkg + ": decode message: " + why); };
    // With exceptions turned off, a failed parse comes back as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        // The strict parser refuses invalid UTF-8 that Go's decoder takes as U+FFFD, and only
        // says that it failed; the Go-compatible one decides, in the decoder's own words.
        auto lenient = json::parse_json_body(body);
        if (!lenient) return fail(lenient.error().message());
        doc = std::move(*lenient);
    }
    if (!doc.is_object())
        return fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into Go value of type " + pkg +
                    ".envelope");

    Envelope e;
    // A null id counts as absent. A fraction such as 1.5 is refused, as are booleans, arrays and
    // objects.
    if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
        if (!it->is_number_integer() && !it->is_string()) return fail("json: invalid id");
        e.id = *it;
    }
    if (auto it = doc.find("method"); it != doc.end() && !it->is_null()) {
        if (!it->is_string())
            return fail("json: cannot unmarshal " + std::string(it->type_name()) +
                        " into Go struct field envelope.method of type string");
        e.method = it->get<std::string>();
    }
    if (auto it = doc.find("params"); it != doc.end()) e.params = std::move(*it);
    if (auto it = doc.find("result"); it != doc.end()) e.result = std::move(*it);
    if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
        if (!it->is_object())
            return fail("json: cannot unmarshal " + std::string(it->type_name()) +
                        " into Go struct field envelope.error of type " + pkg + ".rpcError");
        RpcError err;
        err.protocol = std::string(protocol);
        // A missing or mistyped code or message does not fail the decoding; the code stays 0 and
        // the message empty, and the envelope still carries an error.
        if (auto c = it->find("code"); c != it->end() && c->is_number_integer()) err.code = c->get<int64_t>();
        if (auto m = it->find("message"); m != it->end() && m->is_string()) err.message = m->get<std::string>();
        e.error = std::move(err);
    }
    return e;
}

// Checking accepting_ and registering under one lock means close_all() either finds this box or
// makes the call be refused. An id must not be reused while its ticket lives: the new box would
// replace the old one, and the old ticket's end would remove the new entry.
std::unique_ptr<PendingCalls::Ticket> PendingCalls::open(int64_t id) {
    auto box = std::make_shared<Box>();
    std::lock_guard lock(mu_);
    if (!accepting_) return nullptr;
    pending_[id] = box;
    return std::unique_ptr<Ticket>(new Ticket(this, id, std::move(box)));
}

// Called as a ticket goes, through a plain pointer, so the PendingCalls must outlive its tickets.
// After close_all() the entry is already gone and the erase does nothing.
void PendingCalls::forget(int64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
}

PendingCalls::Outcome PendingCalls::wait(const Ctx& ctx, Ticket& ticket, Envelope& reply) {
    Box& box = *ticket.box_;
    std::unique_lock lock(box.m);
    ctx.wait_until_pred(box.cv, lock, [&] { return box.filled || box.closed; });
    // Looked at before `closed`, so a reply that came just ahead of the peer's end or the
    // context's end is still returned. It is moved out while `filled` stays set, so a ticket's
    // reply can be taken only once.
    if (box.filled) {
        reply = std::move(box.reply);
        return Outcome::replied;
    }
    return box.closed ? Outcome::closed : Outcome::ctx_ended;
}

std::optional<PendingCalls::Outcome> PendingCalls::try_take(Ticket& ticket, Envelope& reply) {
    Box& box = *ticket.box_;
    std::lock_guard lock(box.m);
    if (box.filled) {
        reply = std::move(box.reply);
        return Outcome::replied;
    }
    if (box.closed) return Outcome::closed;
    return std::nullopt;
}

void PendingCalls::deliver(Envelope reply) {
    // Our requests use integer ids, so a string id cannot belong to one.
    if (!reply.id || !reply.id->is_number_integer()) return;
    std::shared_ptr<Box> box;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(reply.id->get<int64_t>());
        if (it == pending_.end()) return;  // nobody waits for it (any more)
        // The copied pointer keeps the box alive if the caller drops its ticket once mu_ is
        // released.
        box = it->second;
    }
    {
        std::lock_guard lock(box->m);
        // The first reply wins; a second one under the same id is dropped.
        if (box->filled) return;
        box->reply = std::move(reply);
        box->filled = true;
    }
    // Outside the lock, so the caller it wakes does not block on it at once.
    box->cv.notify_all();
}

void PendingCalls::accept() {
    std::lock_guard lock(mu_);
    accepting_ = true;
}

void PendingCalls::close_all() {
    std::map<int64_t, std::shared_ptr<Box>> boxes;
    {
        std::lock_guard lock(mu_);
        accepting_ = false;
        // Taking the whole table lets the boxes be woken without holding mu_. Tickets keep their
        // own reference, so their boxes outlast this map.
        boxes.swap(pending_);
    }
    for (auto& [id, box] : boxes) {
        std::lock_guard lock(box->m);
        box->closed = true;
        box->cv.notify_all();
    }
}

}  // namespace kw::rpc
