// Path parameters of a matched route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace router {

struct Param {
    std::string Key;    // the name without ":" or "*"
    std::string Value;  // the matched part of the path, percent-decoded
};

// Parameters in the order they occur in the route path.
class Params {
public:
    Params() = default;
    explicit Params(std::vector<Param> list) : list_(std::move(list)) {}

    // The value of the first parameter with exactly this name; empty if none.
    std::string_view ByName(std::string_view name) const {
        for (const Param& p : list_) {
            if (p.Key == name) return p.Value;
        }
        return {};
    }

    void Reserve(std::size_t n) { list_.reserve(n); }
    void Append(std::string key, std::string value) {
        list_.push_back(Param{std::move(key), std::move(value)});
    }
    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const Param& operator[](std::size_t i) const { return list_[i]; }
    Param& operator[](std::size_t i) { return list_[i]; }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }
    auto begin() { return list_.begin(); }
    auto end() { return list_.end(); }

private:
    std::vector<Param> list_;
};

}  // namespace router
