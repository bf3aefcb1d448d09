/*
 * Turns a folder of YAML files into chain definitions that runs look up by key. loadAll goes
 * through the folder in name order and passes each file's text to decode_chain, which reads the
 * fields and then parses the step templates. Step::render later fills a parsed template with a
 * run's variables. loadAll must finish before runs begin, because find hands out pointers into the
 * map it fills.
 */
#include "chain/loader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fsutil.h"
#include "base/gotext.h"
#include "config/yaml_decode.h"

namespace kw::chain {

namespace {

void decode_step(config::YamlDecoder& d, const YAML::Node& n, Step& s) {
    if (!d.expect_map(n, "chain.Step")) return;
    d.field(n, "name", s.name);
    d.field(n, "prompt_template", s.prompt_template);
    d.field(n, "model", s.model);
    d.field(n, "extract_key", s.extract_key);
    d.field(n, "use_output_of", s.use_output_of);
    d.field(n, "parallel", s.parallel);
}

// Parses every step's template now, so runs only fill them in. A template that does not
// parse still loads; the run that reaches it fails with the parser's error.
void prepare(ChainDef& def) {
    for (auto& step : def.steps) {
        auto t = Template::Parse("prompt", step.prompt_template);
        // Shared and const, so copies of a step use one parsed template and concurrent runs can
        // read it.
        if (t) step.parsed = std::make_shared<const Template>(std::move(*t));
        else step.parse_error = t.error().message();
    }
}

}  // namespace

// With neither a parsed template nor a parse error, the step never went through prepare, so the
// text is parsed on this call.
Result<std::string> Step::render(const TemplateVars& vars) const {
    if (parsed) return parsed->Execute(vars);
    if (!parse_error.empty()) return Error(parse_error);
    return renderTemplate(prompt_template, vars);
}

Result<ChainDef> decode_chain(const std::string& text) {
    auto doc = config::parse_yaml_document(text);
    if (!doc) return doc.error();
    config::YamlDecoder d;
    ChainDef def;
    if (d.expect_map(*doc, "chain.ChainDef")) {
        d.field(*doc, "name", def.name);
        YAML::Node steps = (*doc)["steps"];
        // An absent or null "steps" is accepted and gives a chain with no steps.
        if (steps && !steps.IsNull() && d.expect_seq(steps, "[]chain.Step")) {
            for (const auto& item : steps) {
                Step s;
                decode_step(d, item, s);
                def.steps.push_back(std::move(s));
            }
        }
    }
    // Type errors gather in the decoder and are checked once here, before any template is parsed.
    if (Status st = d.result(); !st) return st.error();
    prepare(def);
    return def;
}

Status Loader::loadAll() {
    DIR* dir = ::opendir(dir_.c_str());
    if (!dir) {
        if (errno == ENOENT) return {};
        return Error("open " + dir_ + ": " + errno_text(errno));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the file reported as the first failure the same
    // each time.
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
        size_t dot = name.rfind('.');
        // Cut at the last dot, so "a.b.yaml" has the key "a.b" and "a.yml" is skipped.
        if (dot == std::string::npos || name.substr(dot) != ".yaml") continue;
        std::string path = dir_ + "/" + name;
        struct stat st{};
        // lstat looks at a symbolic link itself, so a link is not skipped here and goes on to
        // read_file.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        std::string key = name.substr(0, dot);
        auto text = read_file(path);
        if (!text) return Error("chain " + quote(key) + ": " + text.error().message());
        auto def = decode_chain(*text);
        if (!def) return Error("chain " + quote(key) + ": " + def.error().message());
        // The name inside the file is only a label; find goes by the file's key.
        if (def->name.empty()) def->name = key;
        chains_[key] = std::move(*def);
    }
    return {};
}

const ChainDef* Loader::find(const std::string& key) const {
    auto it = chains_.find(key);
    return it == chains_.end() ? nullptr : &it->second;
}

}  // namespace kw::chain
