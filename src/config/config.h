#pragma once
// The configuration record, its defaults, and the YAML files it is read from and written to.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/yaml_dur.h"

namespace kw::config {

inline constexpr const char* kVersion = "v0.3.2";

struct ChainConfig {
    std::string dir = "chains";
    std::string default_chain = "default";  // YAML key `default`
};

struct CacheConfig {
    bool enabled = true;
    YAMLDur ttl = std::chrono::hours(1);
    bool semantic = false;
    double semantic_threshold = 0;
};

// One remote provider, as the configuration and the secrets file hold it.
struct RemoteConfig {
    std::string name;
    std::string base_url;
    std::string api_key_env;
    std::string api_key;
    std::string model;
    std::string type;
    std::string provider;
    std::string key_label;
    std::optional<std::chrono::system_clock::time_point> added_at;
    std::optional<std::chrono::system_clock::time_point> expires_at;
    bool active = false;
    std::string tier;

    bool Expired() const;
};

struct ProviderConfig {
    std::string backend = "ollama";
    std::string ollama_url = "http://127.0.0.1:11434";
    std::string lmstudio_url = "http://127.0.0.1:1234/v1";
    std::string airllm_url = "http://127.0.0.1:8000/v1";
    std::string model;
    std::string remote_default;
    std::vector<RemoteConfig> remotes;
};

struct PlannerConfig {
    bool enabled = false;
    std::string model;
    std::string provider;
};

// Settings of the built-in tools; the whole section is left out of the file when empty.
struct ToolsConfig {
    // Scheme and host of the web search's HTML results page; empty: DuckDuckGo's.
    std::string search_url;
    // Hosts the web tools may reach on loopback or private addresses ("host" or "host:port").
    std::vector<std::string> allow_hosts;
};

struct MemoryConfig {
    bool enabled = false;
    std::string dir = "data/memory";
};

struct CompactionConfig {
    bool enabled = true;
    int context_tokens = 8192;
    int reserve_tokens = 1024;
    int recent_turns = 6;
    int rag_messages = 3;
    std::string summary_model;
};

struct WorkspaceConfig {
    std::string root;
    int64_t max_file_bytes = 512 * 1024;
    std::vector<std::string> deny_paths = {".git", "node_modules", ".env"};
    std::vector<std::string> recent;
    std::vector<std::string> trusted;
};

struct CodeConfig {
    int completion_context_lines = 25;
    int agent_max_turns = 0;
    std::string agent_apply_mode = "auto_apply";
    int agent_safety_max_turns = 40;
    bool index_on_startup = false;
    int context_tokens = 4096;
    int reserve_tokens = 512;
};

struct AuthConfig {
    std::string api_key;
    std::string api_key_env;
    // Host names accepted in the Host header besides localhost, this machine's name and
    // IP addresses; anything else is refused to stop DNS-rebinding pages.
    std::vector<std::string> allowed_hosts;
    // Origins ("https://app.example:8443") whose pages may call the API from the browser:
    // their CORS preflights are answered and their answers carry the CORS headers. Empty:
    // only this server's own page.
    std::vector<std::string> cors_origins;

    // The key in force: api_key, else the variable named by api_key_env, else none.
    std::string Key() const;
};

struct DebugConfig {
    bool enabled = true;
};

struct UIConfig {
    std::string word_wrap;
    bool minimap = false;
    int font_size = 0;
    bool auto_save = false;
    bool format_on_save = false;
    bool ligatures = false;
    bool render_whitespace = false;
    bool sticky_scroll = false;
    std::string multi_cursor_modifier;
    std::vector<std::string> completion_disabled_langs;
    std::string theme;
    std::string default_provider;
    std::string default_model;
    bool draft_mode = false;
    bool centered_layout = false;
    bool sidebar_hidden = false;
    bool status_bar_hidden = false;
    int terminal_scrollback = 0;
    std::string terminal_shell;
    bool render_control_chars_disabled = false;
    std::vector<std::string> completion_excluded_paths;
    int ui_zoom_percent = 0;
    // Pane sizes in pixels as the user dragged them (0: the default), and the chat panel
    // folded away.
    int sidebar_width = 0;
    int chat_width = 0;
    int terminal_height = 0;
    bool chat_hidden = false;
};

// Calls visit(key, member) for every preference, in the order files and answers list
// them: the one list that reading, writing and answering preferences all follow.
template <typename UI, typename Visitor>
void visit_ui_fields(UI& u, Visitor&& visit) {
    visit("word_wrap", u.word_wrap);
    visit("minimap", u.minimap);
    visit("font_size", u.font_size);
    visit("auto_save", u.auto_save);
    visit("format_on_save", u.format_on_save);
    visit("ligatures", u.ligatures);
    visit("render_whitespace", u.render_whitespace);
    visit("sticky_scroll", u.sticky_scroll);
    visit("multi_cursor_modifier", u.multi_cursor_modifier);
    visit("completion_disabled_langs", u.completion_disabled_langs);
    visit("theme", u.theme);
    visit("default_provider", u.default_provider);
    visit("default_model", u.default_model);
    visit("draft_mode", u.draft_mode);
    visit("centered_layout", u.centered_layout);
    visit("sidebar_hidden", u.sidebar_hidden);
    visit("status_bar_hidden", u.status_bar_hidden);
    visit("terminal_scrollback", u.terminal_scrollback);
    visit("terminal_shell", u.terminal_shell);
    visit("render_control_chars_disabled", u.render_control_chars_disabled);
    visit("completion_excluded_paths", u.completion_excluded_paths);
    visit("ui_zoom_percent", u.ui_zoom_percent);
    visit("sidebar_width", u.sidebar_width);
    visit("chat_width", u.chat_width);
    visit("terminal_height", u.terminal_height);
    visit("chat_hidden", u.chat_hidden);
}

struct MCPServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
};

// A language server entry (`lsp.servers`): added to the built-in table, or replacing the
// entry of the same name (gopls, clangd, typescript-language-server, pyright, rust-analyzer).
struct LSPServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> languages;  // language ids: "cpp", "python"
    std::vector<std::string> markers;    // files at a folder's top: "Cargo.toml", "*.py"
};

struct LSPConfig {
    std::vector<LSPServerConfig> servers;
};

struct Config {
    std::string Path;  // where the record was loaded from; never written
    std::string mode = "coordinator";
    int port = 8080;
    // Where the coordinator listens: loopback unless told otherwise ("0.0.0.0" or "::" for
    // every interface). Workers listen on every interface whatever this says.
    std::string bind_address = "127.0.0.1";
    // Connections one client address may hold at once, and terminals open at once.
    int max_connections_per_client = 256;
    int max_terminals = 32;
    std::string coordinator;
    std::string advertise;
    std::string db = "kilnworth.db";
    // Chat tasks and events older than this are deleted in the background; zero (the
    // default) keeps them all.
    YAMLDur db_retention{};
    ChainConfig chain;
    CacheConfig cache;
    YAMLDur heartbeat = std::chrono::seconds(5);
    YAMLDur offline_after = std::chrono::seconds(15);
    // A node call is given up, and fails over, once the node has left its liveness probes
    // unanswered this long (0: never); separate from the model's own time limit.
    YAMLDur stall_after = std::chrono::seconds(5);
    ProviderConfig provider;
    PlannerConfig planner;
    ToolsConfig tools;
    MemoryConfig memory;
    CompactionConfig compaction;
    WorkspaceConfig workspace;
    CodeConfig code;
    AuthConfig auth;
    DebugConfig debug;
    std::string secrets_file = ".secrets.yaml";
    bool profiling = false;
    bool prewarm_model = true;
    UIConfig ui;
    std::vector<MCPServerConfig> mcp_servers;
    LSPConfig lsp;
    // First three parts of the IPv4 network that node discovery scans ("192.168.1");
    // empty: the network of the address this machine would use to reach the internet.
    std::string discovery_subnet;
};

// The contents of the secrets file.
struct Secrets {
    std::vector<RemoteConfig> remotes;
    std::string default_name;  // YAML key `default`
};

// `unknown_keys` (when given) receives the keys in the file that no setting reads, as
// dotted paths ("prot", "provider.olama_url"); they are otherwise ignored.
Result<Config> Load(const std::string& path, std::vector<std::string>* unknown_keys = nullptr);
// What a start should warn about, one line each: keys nothing reads, and a heartbeat so
// long that nodes go offline between two heartbeats. None of them stops the start.
std::vector<std::string> StartupWarnings(const Config& cfg, const std::vector<std::string>& unknown_keys);
// How Save sets the file's permissions: an existing file keeps its own (a new one is
// owner-only), or the file is made owner-only whatever it was.
enum SaveMode { kKeepMode, kOwnerOnly };
// Writes the whole record; an empty path means cfg.Path.
Status Save(const std::string& path, const Config& cfg, SaveMode mode = kKeepMode);

// A missing file or an empty path gives empty secrets and no error.
Result<Secrets> LoadSecrets(const std::string& path);
// Written owner-only (0600) and atomically: a crash leaves the old file or the new one.
Status SaveSecrets(const std::string& path, const Secrets& secrets);

// One read-modify-write of the secrets file: load it, let `change` edit the record, save it.
// Errors are "load secrets: ...", "save secrets: ..." or whatever `change` returns (then
// nothing is written). An empty path changes nothing and succeeds. Callers serialise these
// cycles themselves, or two overlapping ones would lose one change.
Status UpdateSecrets(const std::string& path, const std::function<Status(Secrets&)>& change);

// YAML text of a record (the bodies of Save and SaveSecrets).
std::string to_yaml(const Config& cfg);
std::string to_yaml(const Secrets& secrets);

}  // namespace kw::config
