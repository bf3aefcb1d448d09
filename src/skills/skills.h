#pragma once
// Skills: finished agent tasks saved as Markdown files under `.kilnworth/skills` of the
// workspace, to be found and reused later as templates. This part holds the file format;
// the files themselves are read and written through the workspace file system.

#include <chrono>
#include <string>
#include <vector>

namespace kw::skills {

inline constexpr const char* kDir = ".kilnworth/skills";

struct Step {
    std::string label;
    std::string status;
};

struct Skill {
    std::string name;
    std::string description;
    std::string task;
    std::vector<Step> steps;
    std::vector<std::string> edited_files;
};

// The file name (without ".md") for a skill name: lower-case letters, digits and single
// hyphens, never empty ("skill-<unix seconds>" when the name has nothing usable), so no
// name can reach outside the skills folder.
std::string slugifySkillName(const std::string& name, std::chrono::system_clock::time_point now);

// The Markdown file: front matter (name, description, saved_at), title, description, task,
// steps and touched files.
std::string render(const Skill& skill, std::chrono::system_clock::time_point saved_at);

struct Frontmatter {
    std::string name;
    std::string description;
    std::string body;  // the text after the front matter, or the whole file without one
};
Frontmatter parseSkillFrontmatter(const std::string& content);

// RFC 3339 in local time with its offset ("2025-03-01T14:05:09+01:00"; "Z" at offset zero).
std::string local_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace kw::skills
