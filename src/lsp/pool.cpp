/*
 * Maps a folder and a language to a running client, starting the server on demand. client_for
 * finds the table entry, takes its start_mu and notes the folder in tried_root, so one folder gets
 * one attempt until retarget clears the note. stop_all takes no lock; it sets closing_, which
 * client_for reads both before and after a start. status and running start and stop nothing.
 */
#include "lsp/pool.h"

#include <dirent.h>

#include <algorithm>

#include "base/log.h"
#include "base/process.h"

namespace kw::lsp {

namespace {

bool is_go(const ServerSpec& spec) { return spec.name == "gopls"; }

// Whether the folder's top holds a file matching one of the entry's "*.ext" markers; the
// scan stops after a bounded number of entries.
bool has_file_of_kind(const ServerSpec& spec, const std::string& root) {
    // Files are compared by language, not by extension: for the marker "*.cpp" a file "x.h" counts
    // too, as both map to "cpp".
    std::vector<std::string> languages;
    for (const auto& m : spec.markers)
        if (m.starts_with("*.")) languages.push_back(language_of(m));
    if (languages.empty()) return false;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return false;
    bool found = false;
    int seen = 0;
    for (dirent* e; !found && seen < 2000 && (e = ::readdir(dir)) != nullptr; ++seen) {
        std::string lang = language_of(e->d_name);
        found = !lang.empty() && std::find(languages.begin(), languages.end(), lang) != languages.end();
    }
    ::closedir(dir);
    return found;
}

}  // namespace

ServerPool::Entry::Entry(const ServerSpec& spec, Client* go) {
    if (is_go(spec) && go) {
        client = go;
    } else {
        owned = std::make_unique<Client>(spec);
        client = owned.get();
    }
}

ServerPool::ServerPool(std::vector<ServerSpec> table, Client* go) : table_(std::move(table)) {
    for (const auto& spec : table_) entries_.push_back(std::make_unique<Entry>(spec, go));
}

ServerPool::~ServerPool() { stop_all(); }

Client* ServerPool::client_for(const std::string& root, const std::string& language, bool start) {
    const ServerSpec* spec = server_for_language(table_, language);
    if (!spec || root.empty()) return nullptr;
    // The spec points into table_, so its distance from the start is the index in entries_, which
    // was built in the same order. Reordering either one would pair a language with the wrong
    // client.
    Entry& e = *entries_[static_cast<size_t>(spec - table_.data())];
    Client& c = *e.client;
    auto serving = [&] { return c.Status().first && c.Root() == root; };
    if (serving()) return &c;
    if (!start || !e.owned || closing_) return nullptr;
    std::lock_guard lock(e.start_mu);
    if (serving()) return &c;  // started by the request that held the lock
    if (e.tried_root == root || !applies_to(*spec, root, language)) return nullptr;
    // Noted before the start, so a failed attempt counts as well and the next request for this
    // root returns null above.
    e.tried_root = root;
    Status st = c.Status().first ? c.Restart(root) : c.Start(root);
    if (!st) log::printf("lsp: {}", st.error().message());
    // Without this, a server whose start passed the earlier check of closing_ could outlive the
    // Stop from stop_all.
    if (closing_) c.Stop();  // shutdown began while it started
    return serving() ? &c : nullptr;
}

void ServerPool::retarget(const std::string& root) {
    for (auto& e : entries_) {
        if (!e->owned) continue;
        // Waits for a start in progress, then stops that server too if its root is no longer the
        // wanted one.
        std::lock_guard lock(e->start_mu);
        e->tried_root.clear();
        if (e->client->Status().first && (root.empty() || e->client->Root() != root)) e->client->Stop();
    }
}

void ServerPool::stop_all() {
    closing_ = true;
    for (auto& e : entries_)
        if (e->owned) e->owned->Stop();
}

std::vector<ServerPool::EntryStatus> ServerPool::status(const std::string& root) const {
    std::vector<EntryStatus> out;
    for (size_t i = 0; i < table_.size(); ++i) {
        const ServerSpec& spec = table_[i];
        const Client& c = *entries_[i]->client;
        EntryStatus s;
        s.name = spec.name;
        s.languages = spec.languages;
        auto [running, error] = c.Status();
        // A server running for another root falls through and is judged like a stopped one.
        if (running && c.Root() == root) {
            s.state = "running";
        } else if (!process::look_path(spec.command)) {
            s.state = "not_installed";
            s.install_hint = spec.install_hint;
        } else if (root.empty() || !(applies_to(spec, root) || has_file_of_kind(spec, root))) {
            s.state = "not_applicable";
        } else if (!error.empty()) {
            s.state = "failed";
            s.error = error;
        } else {
            s.state = "ready";
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Client*> ServerPool::running() const {
    std::vector<Client*> out;
    for (const auto& e : entries_)
        if (e->client->Status().first) out.push_back(e->client);
    return out;
}

}  // namespace kw::lsp
