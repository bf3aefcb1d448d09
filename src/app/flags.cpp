#include "app/flags.h"

#include <cerrno>
#include <cstdlib>

namespace kw::app {

namespace {

bool parse_int(const std::string& s, int* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_bool(const std::string& s, bool* out) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto* y : yes)
        if (s == y) return *out = true, true;
    for (auto* n : no)
        if (s == n) return *out = false, true;
    return false;
}

}  // namespace

std::string usage_text(const std::string& program) {
    return "Usage of " + program + ":\n"
           "  -advertise string\n"
           "    \tworker: host:port the coordinator should reach this worker at\n"
           "  -bind string\n"
           "    \tcoordinator: address to listen on, 0.0.0.0 or :: for every interface (overrides config)\n"
           "  -config string\n"
           "    \tpath to config file (default \"config.yaml\")\n"
           "  -mode string\n"
           "    \tcoordinator, worker, or mcp (overrides config)\n"
           "  -port int\n"
           "    \tport override\n"
           "  -version\n"
           "    \tprint version and exit\n"
           "  -workspace string\n"
           "    \tfolder to open at start (also: " + program + " [flags] <folder>)\n";
}

FlagParse parse_flags(const std::vector<std::string>& args, Flags* out) {
    FlagParse res;
    auto fail = [&](std::string msg) {
        res.outcome = FlagParse::kError;
        res.message = std::move(msg);
        return res;
    };
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
            ++i;
            break;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
        std::string value;
        bool has_value = false;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "h" || name == "help") {
            res.outcome = FlagParse::kHelp;
            return res;
        }
        if (name == "version") {
            if (has_value && !parse_bool(value, &out->version))
                return fail("invalid boolean value \"" + value + "\" for -version: parse error");
            if (!has_value) out->version = true;
            continue;
        }
        if (name != "config" && name != "mode" && name != "port" && name != "advertise" && name != "bind" &&
            name != "workspace")
            return fail("flag provided but not defined: -" + name);
        if (!has_value) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
            value = args[++i];
        }
        if (name == "config") out->config = value;
        else if (name == "mode") out->mode = value;
        else if (name == "advertise") out->advertise = value;
        else if (name == "bind") out->bind = value;
        else if (name == "workspace") out->workspace = value;
        else if (!parse_int(value, &out->port))
            return fail("invalid value \"" + value + "\" for flag -port: parse error");
    }
    // What follows the flags: at most one folder to open.
    if (args.size() - i > 1) return fail("too many arguments: give one folder to open");
    if (i < args.size()) {
        if (!out->workspace.empty()) return fail("give the folder to open once: with -workspace or as the argument");
        out->workspace = args[i];
    }
    return res;
}

}  // namespace kw::app
