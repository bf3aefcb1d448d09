/*
 * Writes a skill as Markdown with a front matter block and reads that block back. render() puts
 * the name and the description on one line each, because parseSkillFrontmatter() goes line by line
 * and knows a key only at the start of a line. The file name and the save time are made by
 * separate helpers.
 */
#include "skills/skills.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace kw::skills {

namespace {

// A text that ends in '\n' yields a last empty line, and an empty text yields one empty line, so
// joining the lines with '\n' gives back the same text.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

}  // namespace

// Other characters, bytes outside ASCII included, only set `gap`; the hyphen is written when the
// next usable character arrives. So none stands at either end: "Fix: log-in!" gives "fix-log-in".
std::string slugifySkillName(const std::string& name, std::chrono::system_clock::time_point now) {
    std::string lower = to_lower(trim_space(name));
    std::string slug;
    bool gap = false;
    for (char c : lower) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !slug.empty()) slug += '-';
            gap = false;
            slug += c;
        } else {
            gap = true;
        }
    }
    if (slug.empty())
        slug = fmt::format("skill-{}", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    return slug;
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Minutes east of UTC. The sign is split off before the division, since -210 would give -3 and
    // -30; as 210 it gives "-03:30".
    long off = tm.tm_gmtoff / 60;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return out + fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
}

std::string render(const Skill& skill, std::chrono::system_clock::time_point saved_at) {
    // A line end in the name would end its front matter line and let the name write keys
    // (or a closing line) of its own.
    std::string name = skill.name;
    for (char& c : name)
        if (c == '\n' || c == '\r') c = ' ';
    std::string out = "---\nname: " + name + "\n";
    if (!skill.description.empty()) {
        // Only this copy is flattened; the description below the title keeps its line ends.
        std::string one_line = skill.description;
        for (char& c : one_line)
            if (c == '\n') c = ' ';
        out += "description: " + one_line + "\n";
    }
    out += "saved_at: " + local_rfc3339(saved_at) + "\n---\n\n";
    out += "# " + name + "\n\n";
    if (!skill.description.empty()) out += skill.description + "\n\n";
    out += "## Original task\n\n" + trim_space(skill.task) + "\n\n";
    if (!skill.steps.empty()) {
        out += "## Steps taken\n\n";
        for (size_t i = 0; i < skill.steps.size(); ++i) out += fmt::format("{}. {}\n", i + 1, skill.steps[i].label);
        out += "\n";
    }
    if (!skill.edited_files.empty()) {
        out += "## Files touched\n\n";
        for (const auto& f : skill.edited_files) out += "- `" + f + "`\n";
        out += "\n";
    }
    return out;
}

Frontmatter parseSkillFrontmatter(const std::string& content) {
    Frontmatter fm;
    auto lines = split_lines(content);
    if (lines.empty() || trim_space(lines[0]) != "---") {
        fm.body = content;
        return fm;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (trim_space(line) == "---") {
            std::string body;
            for (size_t j = i + 1; j < lines.size(); ++j) {
                if (j > i + 1) body += '\n';
                body += lines[j];
            }
            // render() leaves a blank line after the closing "---"; dropping leading line ends
            // makes the body start at the title.
            size_t first = body.find_first_not_of('\n');
            fm.body = first == std::string::npos ? "" : body.substr(first);
            return fm;
        }
        // 5 and 12 are the lengths of the keys with their colons. A key that occurs twice keeps
        // its last value, and other keys, such as saved_at, are passed over.
        if (line.starts_with("name:")) fm.name = trim_space(std::string_view(line).substr(5));
        else if (line.starts_with("description:")) fm.description = trim_space(std::string_view(line).substr(12));
    }
    // No closing line was found, so the whole content is the body.
    fm.body = content;
    return fm;
}

}  // namespace kw::skills
