// Skills over HTTP: saving a finished agent run as a Markdown file of the open workspace,
// and listing the saved ones. Every path goes through the workspace file system; the file
// name is the skill's slug, which holds only letters, digits and hyphens.

#include <algorithm>

#include "api/server.h"
#include "base/json_in.h"
#include "base/strings.h"
#include "skills/skills.h"
#include "workspace/fs.h"

namespace kw::api {

namespace {

// Reads the steps list by hand: the object decoder knows flat fields only.
Status decode_steps(const nlohmann::json& body, std::vector<skills::Step>* out) {
    auto it = body.find("steps");
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_array())
        return Error("json: cannot unmarshal " + std::string(it->type_name()) +
                     " into Go struct field saveSkillRequest.steps of type []api.skillStep");
    for (const auto& item : *it) {
        skills::Step step;
        json::ObjectDecoder d(item, "api.skillStep");
        d.field("label", &step.label).field("status", &step.status);
        if (!d.status()) return d.status();
        out->push_back(std::move(step));
    }
    return {};
}

}  // namespace

void Handlers::SaveSkill(net::Request& r, net::ResponseWriter& w) {
    if (!workspace::Enabled(wsFS)) return net::reply_error(w, "workspace not configured", 503);
    auto doc = body_or_400(r, w);
    if (!doc) return;
    skills::Skill skill;
    json::ObjectDecoder d(*doc, "api.saveSkillRequest");
    d.field("name", &skill.name)
        .field("description", &skill.description)
        .field("task", &skill.task)
        .field("edited_files", &skill.edited_files);
    Status st = d.status();
    if (st && doc->is_object()) st = decode_steps(*doc, &skill.steps);
    if (!st) return net::reply_error(w, st.error().message(), 400);
    skill.name = trim_space(skill.name);
    if (skill.name.empty()) return net::reply_error(w, "name required", 400);

    auto now = std::chrono::system_clock::now();
    std::string slug = skills::slugifySkillName(skill.name, now);
    std::string path = std::string(skills::kDir) + "/" + slug + ".md";
    if (Status wrote = wsFS->Write(path, skills::render(skill, now)); !wrote)
        return net::reply_error(w, wrote.error().message(), 500);
    writeJSON(w, 201, json::sorted_object({{"status", "ok"}, {"path", path}, {"slug", slug}}));
}

void Handlers::ListSkills(net::Request&, net::ResponseWriter& w) {
    struct Summary {
        std::string slug, path;
        skills::Frontmatter fm;
    };
    std::vector<Summary> found;
    if (workspace::Enabled(wsFS)) {
        auto entries = wsFS->Tree(skills::kDir);
        if (entries) {
            for (const auto& e : *entries) {
                if (e.is_dir || !e.name.ends_with(".md")) continue;
                auto content = wsFS->Read(e.path);
                if (!content) continue;
                Summary s{e.name.substr(0, e.name.size() - 3), e.path, skills::parseSkillFrontmatter(*content)};
                if (s.fm.name.empty()) s.fm.name = s.slug;
                found.push_back(std::move(s));
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.fm.name < b.fm.name; });
    json::Value list = json::Value::array();
    for (const auto& s : found) {
        json::Value v = json::Value::object();
        v["slug"] = s.slug;
        v["path"] = s.path;
        v["name"] = s.fm.name;
        v["description"] = s.fm.description;
        v["template"] = s.fm.body;
        list.push_back(std::move(v));
    }
    writeJSON(w, 200, list);
}

}  // namespace kw::api
