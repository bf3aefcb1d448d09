/*
 * Reads the configuration and secrets records from YAML and writes them back. Load and LoadSecrets
 * read the text, parse it into a node tree and walk the tree with one YamlDecoder, whose result is
 * checked once the walk is over. The record starts with its defaults, so a setting absent from the
 * file keeps its default. On the way out, to_yaml builds the text from the record alone, and Save
 * or SaveSecrets hands it to an atomic write. Apart from the UI preferences, key names are spelt
 * out separately for reading and writing, so a new setting must be added to both.
 */
#include "config/config.h"

#include <cstdlib>

#include "base/fsutil.h"
#include "base/gotext.h"
#include "config/yaml_decode.h"

namespace kw::config {

// The environment is read at each call that gets that far, so the result is not cached. With both
// fields set, api_key wins and the variable is not looked at. An unset variable makes getenv
// return null, which must not reach the std::string constructor, so it is turned into an empty
// key.
std::string AuthConfig::Key() const {
    if (!api_key.empty()) return api_key;
    if (!api_key_env.empty()) {
        const char* v = std::getenv(api_key_env.c_str());
        return v ? v : "";
    }
    return "";
}

// A remote without expires_at does not expire. The comparison is strict: at the exact expiry
// instant the answer is still false.
bool RemoteConfig::Expired() const { return expires_at && std::chrono::system_clock::now() > *expires_at; }

namespace {

// The caller passes a default-built entry. A node that is not a mapping leaves it that way, and
// keys are matched by the same names that emit_remote writes.
void decode_remote(YamlDecoder& d, const YAML::Node& n, RemoteConfig& r) {
    if (!d.expect_map(n, "config.RemoteConfig")) return;
    d.field(n, "name", r.name);
    d.field(n, "base_url", r.base_url);
    d.field(n, "api_key_env", r.api_key_env);
    d.field(n, "api_key", r.api_key);
    d.field(n, "model", r.model);
    d.field(n, "type", r.type);
    d.field(n, "provider", r.provider);
    d.field(n, "key_label", r.key_label);
    d.field(n, "added_at", r.added_at);
    d.field(n, "expires_at", r.expires_at);
    d.field(n, "active", r.active);
    d.field(n, "tier", r.tier);
}

// Serves both the provider section and the secrets file. A missing key leaves `out` alone, a key
// without a value empties it, and a sequence replaces it whole: with two remotes in `out` and one
// in the file, one remains.
void decode_remotes(YamlDecoder& d, const YAML::Node& map, const char* key, std::vector<RemoteConfig>& out) {
    d.known(map, key);
    YAML::Node n = map[key];
    if (!n) return;
    if (n.IsNull()) {
        out.clear();
        return;
    }
    if (!d.expect_seq(n, "[]config.RemoteConfig")) return;
    // Entries are gathered aside and moved in at the end, so the file's list replaces the old one
    // instead of being appended to it.
    std::vector<RemoteConfig> items;
    for (const auto& item : n) {
        RemoteConfig r;
        decode_remote(d, item, r);
        items.push_back(std::move(r));
    }
    out = std::move(items);
}

// Runs `fn` on a section's node when the key is present and holds a mapping.
template <typename Fn>
void section(YamlDecoder& d, const YAML::Node& map, const char* key, const char* type, Fn&& fn) {
    // The key is registered before the early returns, so a section that is present but empty still
    // counts as known.
    d.known(map, key);
    if (d.failed()) return;
    // `map` is const, so looking up a missing key gives an invalid node and adds nothing to the
    // tree. Load searches that same tree for unknown keys afterwards.
    YAML::Node n = map[key];
    // A section with nothing under it, such as a bare `cache:`, is a null node and is treated like
    // a missing one, so the cache ttl stays at one hour. Lists behave differently: a null list is
    // emptied.
    if (!n || n.IsNull()) return;
    if (d.expect_map(n, type)) fn(n);
}

// `lsp: servers:` — each entry as the MCP servers are read.
void decode_lsp(YamlDecoder& d, const YAML::Node& root, LSPConfig& lsp) {
    YAML::Node n = root["lsp"];
    if (!n || d.failed() || n.IsNull() || !d.expect_map(n, "config.LSPConfig")) return;
    YAML::Node list = n["servers"];
    // An absent `servers` key keeps the current list, while a null one clears it, the same
    // distinction decode_remotes makes.
    if (!list) return;
    if (list.IsNull()) {
        lsp.servers.clear();
        return;
    }
    if (!d.expect_seq(list, "[]config.LSPServerConfig")) return;
    std::vector<LSPServerConfig> servers;
    for (const auto& item : list) {
        LSPServerConfig s;
        if (d.expect_map(item, "config.LSPServerConfig")) {
            d.field(item, "name", s.name);
            d.field(item, "command", s.command);
            d.field(item, "args", s.args);
            d.field(item, "languages", s.languages);
            d.field(item, "markers", s.markers);
        }
        // The entry is added even when the item was not a mapping, so the list has one element per
        // item in the file. Such an entry holds only its default values.
        servers.push_back(std::move(s));
    }
    lsp.servers = std::move(servers);
}

// Fills `c` in place, so the caller's values stand wherever the file is silent. The order of the
// calls follows the order in which to_yaml writes the keys, which makes it easier to check that
// the two agree.
void decode_config(YamlDecoder& d, const YAML::Node& root, Config& c) {
    if (!d.expect_map(root, "config.Config")) return;
    d.field(root, "mode", c.mode);
    d.field(root, "port", c.port);
    d.field(root, "bind_address", c.bind_address);
    d.field(root, "max_connections_per_client", c.max_connections_per_client);
    d.field(root, "max_terminals", c.max_terminals);
    d.field(root, "coordinator", c.coordinator);
    d.field(root, "advertise", c.advertise);
    d.field(root, "db", c.db);
    d.field(root, "db_retention", c.db_retention);
    // The lambdas capture `c` by reference and section runs them before it returns, so none of
    // them outlives the record it writes to.
    section(d, root, "chain", "config.ChainConfig", [&](const YAML::Node& n) {
        d.field(n, "dir", c.chain.dir);
        d.field(n, "default", c.chain.default_chain);
    });
    section(d, root, "cache", "config.CacheConfig", [&](const YAML::Node& n) {
        d.field(n, "enabled", c.cache.enabled);
        d.field(n, "ttl", c.cache.ttl);
        d.field(n, "semantic", c.cache.semantic);
        d.field(n, "semantic_threshold", c.cache.semantic_threshold);
    });
    d.field(root, "heartbeat", c.heartbeat);
    d.field(root, "offline_after", c.offline_after);
    d.field(root, "stall_after", c.stall_after);
    section(d, root, "provider", "config.ProviderConfig", [&](const YAML::Node& n) {
        d.field(n, "backend", c.provider.backend);
        d.field(n, "ollama_url", c.provider.ollama_url);
        d.field(n, "lmstudio_url", c.provider.lmstudio_url);
        d.field(n, "airllm_url", c.provider.airllm_url);
        d.field(n, "model", c.provider.model);
        d.field(n, "remote_default", c.provider.remote_default);
        decode_remotes(d, n, "remotes", c.provider.remotes);
    });
    section(d, root, "planner", "config.PlannerConfig", [&](const YAML::Node& n) {
        d.field(n, "enabled", c.planner.enabled);
        d.field(n, "model", c.planner.model);
        d.field(n, "provider", c.planner.provider);
    });
    section(d, root, "tools", "config.ToolsConfig", [&](const YAML::Node& n) {
        d.field(n, "search_url", c.tools.search_url);
        d.field(n, "allow_hosts", c.tools.allow_hosts);
    });
    section(d, root, "memory", "config.MemoryConfig", [&](const YAML::Node& n) {
        d.field(n, "enabled", c.memory.enabled);
        d.field(n, "dir", c.memory.dir);
    });
    section(d, root, "compaction", "config.CompactionConfig", [&](const YAML::Node& n) {
        d.field(n, "enabled", c.compaction.enabled);
        d.field(n, "context_tokens", c.compaction.context_tokens);
        d.field(n, "reserve_tokens", c.compaction.reserve_tokens);
        d.field(n, "recent_turns", c.compaction.recent_turns);
        d.field(n, "rag_messages", c.compaction.rag_messages);
        d.field(n, "summary_model", c.compaction.summary_model);
    });
    section(d, root, "workspace", "config.WorkspaceConfig", [&](const YAML::Node& n) {
        d.field(n, "root", c.workspace.root);
        d.field(n, "max_file_bytes", c.workspace.max_file_bytes);
        d.field(n, "deny_paths", c.workspace.deny_paths);
        d.field(n, "recent", c.workspace.recent);
        d.field(n, "trusted", c.workspace.trusted);
    });
    section(d, root, "code", "config.CodeConfig", [&](const YAML::Node& n) {
        d.field(n, "completion_context_lines", c.code.completion_context_lines);
        d.field(n, "agent_max_turns", c.code.agent_max_turns);
        d.field(n, "agent_apply_mode", c.code.agent_apply_mode);
        d.field(n, "agent_safety_max_turns", c.code.agent_safety_max_turns);
        d.field(n, "index_on_startup", c.code.index_on_startup);
        d.field(n, "context_tokens", c.code.context_tokens);
        d.field(n, "reserve_tokens", c.code.reserve_tokens);
    });
    section(d, root, "auth", "config.AuthConfig", [&](const YAML::Node& n) {
        d.field(n, "api_key", c.auth.api_key);
        d.field(n, "api_key_env", c.auth.api_key_env);
        d.field(n, "allowed_hosts", c.auth.allowed_hosts);
        d.field(n, "cors_origins", c.auth.cors_origins);
    });
    section(d, root, "debug", "config.DebugConfig", [&](const YAML::Node& n) { d.field(n, "enabled", c.debug.enabled); });
    d.field(root, "secrets_file", c.secrets_file);
    d.field(root, "profiling", c.profiling);
    d.field(root, "prewarm_model", c.prewarm_model);
    section(d, root, "ui", "config.UIConfig", [&](const YAML::Node& n) {
        // The generic lambda gets each member with its own type, so the matching decoder overload
        // is chosen for it. A preference added to visit_ui_fields is read and written without a
        // change here, provided its type is handled on both sides.
        visit_ui_fields(c.ui, [&](const char* key, auto& member) { d.field(n, key, member); });
    });
    d.field(root, "discovery_subnet", c.discovery_subnet);
    d.known(root, "mcp_servers");
    // The same three cases as for remotes: an absent key keeps the list, null clears it and a
    // sequence replaces it. The key is looked at only if no earlier step has failed.
    if (YAML::Node n = root["mcp_servers"]; n && !d.failed()) {
        if (n.IsNull()) {
            c.mcp_servers.clear();
        } else if (d.expect_seq(n, "[]config.MCPServerConfig")) {
            std::vector<MCPServerConfig> servers;
            for (const auto& item : n) {
                MCPServerConfig s;
                if (d.expect_map(item, "config.MCPServerConfig")) {
                    d.field(item, "name", s.name);
                    d.field(item, "command", s.command);
                    d.field(item, "args", s.args);
                }
                servers.push_back(std::move(s));
            }
            c.mcp_servers = std::move(servers);
        }
    }
    decode_lsp(d, root, c.lsp);
}

// --- writing ---

void emit_strings(YAML::Emitter& e, const std::vector<std::string>& v) {
    // An empty list is written in flow form as [], so the key carries an explicit empty sequence
    // and not a missing value, which would be read as null.
    if (v.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
    }
    e << YAML::BeginSeq;
    for (const auto& s : v) e << s;
    e << YAML::EndSeq;
}

// For values the emitter can print by itself: numbers, booleans and text that is already
// formatted. Strings that may be empty go through kv_str.
template <typename T>
void kv(YAML::Emitter& e, const char* key, const T& v) {
    e << YAML::Key << key << YAML::Value << v;
}

// An empty string is written as a quoted "" so that it stays a string when read back; a bare key
// would be a null. The quoting applies to the next value only, so later strings keep the emitter's
// own choice of style.
void kv_str(YAML::Emitter& e, const char* key, const std::string& v) {
    e << YAML::Key << key << YAML::Value;
    if (v.empty()) e << YAML::DoubleQuoted;
    e << v;
}

void kv_list(YAML::Emitter& e, const char* key, const std::vector<std::string>& v) {
    e << YAML::Key << key << YAML::Value;
    emit_strings(e, v);
}

// Durations are written in their text form, the same form that StartupWarnings shows to the user.
void kv_dur(YAML::Emitter& e, const char* key, const YAMLDur& v) { kv(e, key, v.text()); }

// The number is formatted to text first, so the emitter's own precision setting for doubles plays
// no part in what is written.
void kv_float(YAML::Emitter& e, const char* key, double v) { kv(e, key, format_float_g(v)); }

// The first six keys are written even when empty, so each entry shows the fields a user would fill
// in. The others appear only when they hold something, which loses nothing, because an absent key
// reads back as the member's default: empty, no time, or false.
void emit_remote(YAML::Emitter& e, const RemoteConfig& r) {
    e << YAML::BeginMap;
    kv_str(e, "name", r.name);
    kv_str(e, "base_url", r.base_url);
    kv_str(e, "api_key_env", r.api_key_env);
    kv_str(e, "api_key", r.api_key);
    kv_str(e, "model", r.model);
    kv_str(e, "type", r.type);
    if (!r.provider.empty()) kv_str(e, "provider", r.provider);
    if (!r.key_label.empty()) kv_str(e, "key_label", r.key_label);
    if (r.added_at) kv(e, "added_at", format_rfc3339(*r.added_at));
    if (r.expires_at) kv(e, "expires_at", format_rfc3339(*r.expires_at));
    if (r.active) kv(e, "active", true);
    if (!r.tier.empty()) kv_str(e, "tier", r.tier);
    e << YAML::EndMap;
}

void emit_remotes(YAML::Emitter& e, const char* key, const std::vector<RemoteConfig>& remotes) {
    e << YAML::Key << key << YAML::Value;
    if (remotes.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
    }
    e << YAML::BeginSeq;
    for (const auto& r : remotes) emit_remote(e, r);
    e << YAML::EndSeq;
}

// Preferences are written only when set, so the file lists what the user chose.
void emit_if_set(YAML::Emitter& e, const char* k, const std::string& v) { if (!v.empty()) kv_str(e, k, v); }
// False, zero and empty are also the defaults in UIConfig, so a preference left out here reads
// back unchanged. A default other than these would break that: a user's false could not be told
// from a value never set. A member of a new type needs its own overload; a double, for instance,
// would be ambiguous between bool and int.
void emit_if_set(YAML::Emitter& e, const char* k, bool v) { if (v) kv(e, k, true); }
void emit_if_set(YAML::Emitter& e, const char* k, int v) { if (v != 0) kv(e, k, v); }
void emit_if_set(YAML::Emitter& e, const char* k, const std::vector<std::string>& v) { if (!v.empty()) kv_list(e, k, v); }

// The const record makes visit_ui_fields hand out const members, and overload resolution then
// picks the emit_if_set for each. The section itself is written even when no preference is set.
void emit_ui(YAML::Emitter& e, const UIConfig& u) {
    e << YAML::Key << "ui" << YAML::Value << YAML::BeginMap;
    visit_ui_fields(u, [&](const char* key, const auto& member) { emit_if_set(e, key, member); });
    e << YAML::EndMap;
}

}  // namespace

// Builds the file from the record alone, so comments and unknown keys in an existing file are not
// carried over by a save. A setting that is decoded but not emitted here would fall back to its
// default after the next save and load. Keys skipped when empty are those whose default is empty
// too.
std::string to_yaml(const Config& c) {
    YAML::Emitter e;
    e.SetIndent(4);
    e << YAML::BeginMap;
    kv_str(e, "mode", c.mode);
    kv(e, "port", c.port);
    kv_str(e, "bind_address", c.bind_address);
    kv(e, "max_connections_per_client", c.max_connections_per_client);
    kv(e, "max_terminals", c.max_terminals);
    kv_str(e, "coordinator", c.coordinator);
    kv_str(e, "advertise", c.advertise);
    kv_str(e, "db", c.db);
    // Zero is the default, so leaving the key out reads back as the same value.
    if (c.db_retention.d.count() != 0) kv_dur(e, "db_retention", c.db_retention);
    // Each section is a key whose value is a nested map. Its EndMap must come before the next
    // top-level key, or that key would end up inside the section.
    e << YAML::Key << "chain" << YAML::Value << YAML::BeginMap;
    kv_str(e, "dir", c.chain.dir);
    kv_str(e, "default", c.chain.default_chain);
    e << YAML::EndMap;
    e << YAML::Key << "cache" << YAML::Value << YAML::BeginMap;
    kv(e, "enabled", c.cache.enabled);
    kv_dur(e, "ttl", c.cache.ttl);
    kv(e, "semantic", c.cache.semantic);
    kv_float(e, "semantic_threshold", c.cache.semantic_threshold);
    e << YAML::EndMap;
    kv_dur(e, "heartbeat", c.heartbeat);
    kv_dur(e, "offline_after", c.offline_after);
    kv_dur(e, "stall_after", c.stall_after);
    e << YAML::Key << "provider" << YAML::Value << YAML::BeginMap;
    kv_str(e, "backend", c.provider.backend);
    kv_str(e, "ollama_url", c.provider.ollama_url);
    kv_str(e, "lmstudio_url", c.provider.lmstudio_url);
    kv_str(e, "airllm_url", c.provider.airllm_url);
    kv_str(e, "model", c.provider.model);
    kv_str(e, "remote_default", c.provider.remote_default);
    emit_remotes(e, "remotes", c.provider.remotes);
    e << YAML::EndMap;
    e << YAML::Key << "planner" << YAML::Value << YAML::BeginMap;
    kv(e, "enabled", c.planner.enabled);
    kv_str(e, "model", c.planner.model);
    kv_str(e, "provider", c.planner.provider);
    e << YAML::EndMap;
    if (!c.tools.search_url.empty() || !c.tools.allow_hosts.empty()) {
        e << YAML::Key << "tools" << YAML::Value << YAML::BeginMap;
        if (!c.tools.search_url.empty()) kv_str(e, "search_url", c.tools.search_url);
        if (!c.tools.allow_hosts.empty()) kv_list(e, "allow_hosts", c.tools.allow_hosts);
        e << YAML::EndMap;
    }
    e << YAML::Key << "memory" << YAML::Value << YAML::BeginMap;
    kv(e, "enabled", c.memory.enabled);
    kv_str(e, "dir", c.memory.dir);
    e << YAML::EndMap;
    e << YAML::Key << "compaction" << YAML::Value << YAML::BeginMap;
    kv(e, "enabled", c.compaction.enabled);
    kv(e, "context_tokens", c.compaction.context_tokens);
    kv(e, "reserve_tokens", c.compaction.reserve_tokens);
    kv(e, "recent_turns", c.compaction.recent_turns);
    kv(e, "rag_messages", c.compaction.rag_messages);
    kv_str(e, "summary_model", c.compaction.summary_model);
    e << YAML::EndMap;
    e << YAML::Key << "workspace" << YAML::Value << YAML::BeginMap;
    kv_str(e, "root", c.workspace.root);
    kv(e, "max_file_bytes", c.workspace.max_file_bytes);
    // Written even when empty, unlike the two lists below: this one has a non-empty default, so
    // leaving the key out would bring .git, node_modules and .env back after the user had cleared
    // them.
    kv_list(e, "deny_paths", c.workspace.deny_paths);
    if (!c.workspace.recent.empty()) kv_list(e, "recent", c.workspace.recent);
    if (!c.workspace.trusted.empty()) kv_list(e, "trusted", c.workspace.trusted);
    e << YAML::EndMap;
    e << YAML::Key << "code" << YAML::Value << YAML::BeginMap;
    kv(e, "completion_context_lines", c.code.completion_context_lines);
    kv(e, "agent_max_turns", c.code.agent_max_turns);
    kv_str(e, "agent_apply_mode", c.code.agent_apply_mode);
    kv(e, "agent_safety_max_turns", c.code.agent_safety_max_turns);
    kv(e, "index_on_startup", c.code.index_on_startup);
    kv(e, "context_tokens", c.code.context_tokens);
    kv(e, "reserve_tokens", c.code.reserve_tokens);
    e << YAML::EndMap;
    e << YAML::Key << "auth" << YAML::Value << YAML::BeginMap;
    kv_str(e, "api_key", c.auth.api_key);
    kv_str(e, "api_key_env", c.auth.api_key_env);
    if (!c.auth.allowed_hosts.empty()) kv_list(e, "allowed_hosts", c.auth.allowed_hosts);
    if (!c.auth.cors_origins.empty()) kv_list(e, "cors_origins", c.auth.cors_origins);
    e << YAML::EndMap;
    e << YAML::Key << "debug" << YAML::Value << YAML::BeginMap;
    kv(e, "enabled", c.debug.enabled);
    e << YAML::EndMap;
    kv_str(e, "secrets_file", c.secrets_file);
    kv(e, "profiling", c.profiling);
    kv(e, "prewarm_model", c.prewarm_model);
    emit_ui(e, c.ui);
    if (!c.mcp_servers.empty()) {
        e << YAML::Key << "mcp_servers" << YAML::Value << YAML::BeginSeq;
        for (const auto& s : c.mcp_servers) {
            e << YAML::BeginMap;
            kv_str(e, "name", s.name);
            kv_str(e, "command", s.command);
            if (!s.args.empty()) kv_list(e, "args", s.args);
            e << YAML::EndMap;
        }
        e << YAML::EndSeq;
    }
    if (!c.lsp.servers.empty()) {
        // Two levels are opened here, the `lsp` map and the `servers` sequence within it, so both
        // have to be closed after the loop, the sequence first.
        e << YAML::Key << "lsp" << YAML::Value << YAML::BeginMap << YAML::Key << "servers" << YAML::Value
          << YAML::BeginSeq;
        for (const auto& s : c.lsp.servers) {
            e << YAML::BeginMap;
            kv_str(e, "name", s.name);
            kv_str(e, "command", s.command);
            if (!s.args.empty()) kv_list(e, "args", s.args);
            if (!s.languages.empty()) kv_list(e, "languages", s.languages);
            if (!s.markers.empty()) kv_list(e, "markers", s.markers);
            e << YAML::EndMap;
        }
        e << YAML::EndSeq << YAML::EndMap;
    }
    if (!c.discovery_subnet.empty()) kv_str(e, "discovery_subnet", c.discovery_subnet);
    e << YAML::EndMap;
    // The emitter does not end the document with a newline, so one is added. The text is copied
    // into the string before the emitter and its buffer go away.
    return std::string(e.c_str()) + "\n";
}

// An empty list of remotes is still written as [], while the default name is left out when there
// is none. LoadSecrets reads both forms back to the same record.
std::string to_yaml(const Secrets& s) {
    YAML::Emitter e;
    e.SetIndent(4);
    e << YAML::BeginMap;
    emit_remotes(e, "remotes", s.remotes);
    if (!s.default_name.empty()) kv_str(e, "default", s.default_name);
    e << YAML::EndMap;
    return std::string(e.c_str()) + "\n";
}

// Returns a complete record or an error, not a half-filled one. `unknown_keys` is assigned only
// after a successful decode, so on an error or a missing file the caller's vector keeps what it
// held.
Result<Config> Load(const std::string& path, std::vector<std::string>* unknown_keys) {
    Config cfg;
    bool missing = false;
    auto text = read_file(path, &missing);
    if (!text) {
        // A missing file is a normal first start: the defaults are returned with Path set, so a
        // later Save with an empty path creates the file there. Other read errors are passed on,
        // since going on with defaults would hide an existing file.
        if (missing) {
            cfg.Path = path;
            return cfg;
        }
        return text.error();
    }
    auto doc = parse_yaml_document(*text);
    if (!doc) return doc.error();
    YamlDecoder d;
    decode_config(d, *doc, cfg);
    // Checked once after the whole walk, because the decoding functions return nothing and leave
    // their errors in the decoder.
    if (auto st = d.result(); !st) return st.error();
    if (unknown_keys) *unknown_keys = d.unknown_keys(*doc);
    cfg.Path = path;
    return cfg;
}

std::vector<std::string> StartupWarnings(const Config& cfg, const std::vector<std::string>& unknown_keys) {
    std::vector<std::string> out;
    const std::string file = cfg.Path.empty() ? "config" : cfg.Path;
    for (const auto& key : unknown_keys)
        out.push_back(file + ": unknown key " + quote(key) + " is ignored (misspelt, or not a setting of this version)");
    // The comparison is strict, so equal durations give no warning. With the defaults of 5s and
    // 15s nothing is reported; a heartbeat of 20s against the same 15s is.
    if (cfg.heartbeat.d > cfg.offline_after.d)
        out.push_back("heartbeat " + cfg.heartbeat.text() + " is longer than offline_after " + cfg.offline_after.text() +
                      ": nodes, this machine's own model server among them, are taken offline between two "
                      "heartbeats; make heartbeat shorter than offline_after");
    return out;
}

Status Save(const std::string& path, const Config& cfg, SaveMode mode) {
    // An explicit path takes precedence over the one the record was loaded from. Saving elsewhere
    // does not change cfg.Path, so a later call with an empty path still goes to the original
    // file.
    const std::string& target = path.empty() ? cfg.Path : path;
    if (target.empty()) return Error("config: no path to save to");
    // The file may hold keys (auth.api_key, providers written out), so a new one is private.
    return write_file_atomic(target, to_yaml(cfg), mode == kOwnerOnly ? FileMode::kPrivate : FileMode::kKeepOrPrivate);
}

// Follows the same steps as Load but treats having no secrets as a normal state, so an empty path,
// a missing file and an empty file each give an empty record.
Result<Secrets> LoadSecrets(const std::string& path) {
    Secrets s;
    if (path.empty()) return s;
    bool missing = false;
    auto text = read_file(path, &missing);
    if (!text) {
        if (missing) return s;
        return text.error();
    }
    auto doc = parse_yaml_document(*text);
    // An empty document is recognised by the parser's message text, so rewording "EOF" there would
    // turn an empty secrets file into an error here. Load makes no such exception and returns the
    // error.
    if (!doc) {
        // An empty secrets file holds nothing; it is not an error.
        if (doc.error().message() == "EOF") return s;
        return doc.error();
    }
    YamlDecoder d;
    if (d.expect_map(*doc, "config.Secrets")) {
        decode_remotes(d, *doc, "remotes", s.remotes);
        d.field(*doc, "default", s.default_name);
    }
    // Also covers a root that is not a mapping: the block above is skipped and the decoder's
    // result decides what is returned.
    if (auto st = d.result(); !st) return st.error();
    return s;
}

// Replaces the whole file, so `secrets` must hold every remote that is to be kept, not just the
// changed one.
Status SaveSecrets(const std::string& path, const Secrets& secrets) {
    return write_file_atomic(path, to_yaml(secrets), FileMode::kPrivate);
}

// With an empty path `change` is not called at all, so a caller cannot rely on its side effects. A
// file that does not exist yet gives `change` an empty record to fill, and the save then creates
// it.
Status UpdateSecrets(const std::string& path, const std::function<Status(Secrets&)>& change) {
    if (path.empty()) return {};
    auto secrets = LoadSecrets(path);
    // Stopping here keeps a file that cannot be read or parsed from being overwritten with a
    // nearly empty record.
    if (!secrets) return secrets.error().wrap("load secrets");
    // The callback's error is returned without a prefix, so callers can tell their own refusal
    // from a failed load or save.
    if (Status st = change(*secrets); !st) return st;
    if (Status st = SaveSecrets(path, *secrets); !st) return st.error().wrap("save secrets");
    return {};
}

}  // namespace kw::config
