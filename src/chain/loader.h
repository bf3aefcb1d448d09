#pragma once
// Chain definitions: one YAML file per chain in the chain folder, read once at start-up.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "chain/template.h"

namespace kw::chain {

struct Step {
    std::string name;
    std::string prompt_template;
    std::string model;          // empty: the run's model
    std::string extract_key;    // the answer is a JSON object; this key's value is the output
    std::string use_output_of;  // kept, not consulted: every step sees the output just before it
    bool parallel = false;      // member of a group with its parallel neighbours

    // The template parsed once when the chain is loaded (or why it does not parse); a step
    // made without the loader is parsed when it runs.
    std::shared_ptr<const Template> parsed;
    std::string parse_error;

    // The prompt for these variables, or the template's error.
    Result<std::string> render(const TemplateVars& vars) const;
};

struct ChainDef {
    std::string name;
    std::vector<Step> steps;
};

// Read-only after loadAll, so runs read it without a lock.
class Loader {
public:
    explicit Loader(std::string dir) : dir_(std::move(dir)) {}

    // Reads every "<key>.yaml" file of the folder. A missing folder means no chains; the
    // first file that cannot be read or decoded is the error `chain "<key>": <cause>`.
    Status loadAll();

    // The chain stored under `key` (its file name without ".yaml"), or null.
    const ChainDef* find(const std::string& key) const;
    const std::map<std::string, ChainDef>& chains() const { return chains_; }

private:
    std::string dir_;
    std::map<std::string, ChainDef> chains_;
};

// Decodes one chain file's text.
Result<ChainDef> decode_chain(const std::string& text);

}  // namespace kw::chain
