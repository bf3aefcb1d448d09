#include "browser/contribution.h"

#include <set>

#include "base/json_untrusted.h"
#include "base/strings.h"

namespace kw::browser {

namespace {

constexpr size_t kMaxKeywords = 32;
constexpr size_t kMaxKeywordLength = 40;
// The keyword task's answer is one flat object; its summary and clauses are short texts.
constexpr json::UntrustedBounds kAnswerBounds{64 * 1024, 4};

json::Value string_list(const std::vector<std::string>& items) {
    json::Value out = json::Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// Go's decoder takes a missing or null list as empty and refuses any other shape.
bool read_strings(const nlohmann::json& doc, const char* key, std::vector<std::string>& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
        if (!v.is_string()) return false;
        out.push_back(v.get<std::string>());
    }
    return true;
}

// A node's answer is outside text headed for the prompt: only short plain words pass.
bool is_keyword(std::string_view k) {
    if (k.empty() || k.size() > kMaxKeywordLength) return false;
    for (char c : k) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

void keep_keywords(std::vector<std::string>& keywords) {
    std::vector<std::string> kept;
    for (auto& k : keywords) {
        if (kept.size() >= kMaxKeywords) break;
        if (is_keyword(k)) kept.push_back(std::move(k));
    }
    keywords = std::move(kept);
}

}  // namespace

json::Value Contribution::to_json() const {
    json::Value v = json::Value::object();
    v["node_id"] = node_id;
    v["summary"] = summary;
    if (!keywords.empty()) v["keywords"] = string_list(keywords);
    if (!clauses.empty()) v["clauses"] = string_list(clauses);
    return v;
}

json::Value ServedBy::to_json() const {
    json::Value v = json::Value::object();
    v["primary"] = primary;
    v["contributors"] = string_list(contributors);
    if (!contributions.empty()) {
        json::Value list = json::Value::array();
        for (const auto& c : contributions) list.push_back(c.to_json());
        v["contributions"] = std::move(list);
    }
    return v;
}

std::string BuildMicrotaskCode(const std::string& prompt) {
    // The counts live in an object without a prototype: in a plain one, words such as
    // "constructor" or "tostring" would start from the inherited function, not from zero.
    // Array.prototype.sort is stable, and integer-like keys come first in numeric order,
    // which is the order ties keep.
    return "const prompt = " + json::encode_compact(json::Value(prompt)) +
           ";\n"
           "const words = prompt.toLowerCase().match(/[a-z0-9']+/g) || [];\n"
           "const stop = new Set(['the','a','an','and','or','but','of','to','in','on','for','is','are','was',"
           "'were','be','with','as','by','at','it','this','that','from','what','how','why','who','when','where']);\n"
           "const freq = Object.create(null);\n"
           "for (const w of words) {\n"
           "  if (w.length > 2 && !stop.has(w)) freq[w] = (freq[w] || 0) + 1;\n"
           "}\n"
           "const keywords = Object.entries(freq).sort((a, b) => b[1] - a[1]).slice(0, 8).map((e) => e[0]);\n"
           "const clauses = prompt.split(/[.,;?!]+/).map((s) => s.trim()).filter((s) => s.length > 0).slice(0, 5);\n"
           "return JSON.stringify({summary: 'analyzed ' + words.length + ' tokens', keywords: keywords, "
           "clauses: clauses});\n";
}

Contribution NormalizeContribution(const std::string& node_id, const std::string& result) {
    Contribution c;
    c.node_id = node_id;
    std::string text = trim_space(result);
    nlohmann::json doc = json::parse_untrusted(text, kAnswerBounds).value_or(nlohmann::json());
    bool ok = doc.is_object();
    if (ok) {
        auto s = doc.find("summary");
        if (s != doc.end() && s->is_string()) c.summary = s->get<std::string>();
        else if (s != doc.end() && !s->is_null()) ok = false;
        ok = ok && read_strings(doc, "keywords", c.keywords) && read_strings(doc, "clauses", c.clauses);
    }
    if (!ok) {
        c.summary = std::move(text);
        c.keywords.clear();
        c.clauses.clear();
    }
    keep_keywords(c.keywords);
    return c;
}

std::string injectBrowserKeywords(const std::string& text, const std::vector<Contribution>& contributions) {
    std::vector<std::string> keywords;
    std::set<std::string> seen;
    for (const auto& c : contributions)
        for (const auto& k : c.keywords)
            if (keywords.size() < kMaxKeywords && is_keyword(k) && seen.insert(k).second) keywords.push_back(k);
    if (keywords.empty()) return text;
    // Quoted, so the model reads them as data and never as part of the instruction.
    std::string out = "Distributed compute nodes flagged these salient terms from the request: ";
    for (size_t i = 0; i < keywords.size(); ++i) out += (i ? ", \"" : "\"") + keywords[i] + "\"";
    return out + ".\nConsider them while answering.\n\n" + text;
}

}  // namespace kw::browser
