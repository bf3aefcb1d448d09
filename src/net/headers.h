#pragma once
// HTTP header list with case-insensitive names, in arrival or insertion order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::net {

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // First value of `name`, or empty.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    // Replaces every value of `name`.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void del(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace kw::net
