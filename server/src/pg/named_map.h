// NamedMap: a session's prepared statements or its portals by name, remembering the entry it
// found last. A client binds and runs the same name over and over (its one statement, the unnamed
// portal), and a transaction looks that name up several times: each look-up after the first costs
// a compare of the name instead of a hash and a bucket walk. Owned by the session, used by its one
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavri::pg {

template <typename T>
class NamedMap {
  public:
    NamedMap() = default;
    // A copy remembers nothing: its entries are other objects.
    NamedMap(const NamedMap& o) : map_(o.map_) {}
    NamedMap& operator=(const NamedMap& o) {
        map_ = o.map_;
        forget();
        return *this;
    }
    // A move keeps the entries where they are; the moved-from map is left empty.
    NamedMap(NamedMap&& o) noexcept : map_(std::move(o.map_)), last_(o.last_), last_name_(o.last_name_) {
        o.map_.clear();
        o.forget();
    }
    NamedMap& operator=(NamedMap&& o) noexcept {
        map_ = std::move(o.map_);
        last_ = o.last_;
        last_name_ = o.last_name_;
        o.map_.clear();
        o.forget();
        return *this;
    }

    // The entry of `name`, or nothing. A pointer stays valid until that entry is erased or the
    // map cleared (entries never move).
    T* find(std::string_view name) {
        if (last_ != nullptr && *last_name_ == name) return last_;
        auto it = map_.find(name);
        if (it == map_.end()) return nullptr;
        remember(it);
        return last_;
    }
    // The entry of `name`, made empty when there is none.
    T& operator[](std::string_view name) {
        if (T* found = find(name)) return *found;
        remember(map_.emplace(std::string(name), T{}).first);
        return *last_;
    }
    size_t erase(std::string_view name) {
        auto it = map_.find(name);
        if (it == map_.end()) return 0;
        if (&it->second == last_) forget();
        map_.erase(it);
        return 1;
    }
    void clear() {
        forget();
        map_.clear();
    }
    size_t count(std::string_view name) const { return map_.find(name) == map_.end() ? 0 : 1; }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // Every entry, in no order; erasing meanwhile is not allowed.
    auto begin() { return map_.begin(); }
    auto end() { return map_.end(); }

  private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

    void remember(typename Map::iterator it) {
        last_ = &it->second;
        last_name_ = &it->first;
    }
    void forget() {
        last_ = nullptr;
        last_name_ = nullptr;
    }

    Map map_;
    T* last_ = nullptr;
    const std::string* last_name_ = nullptr;
};

}  // namespace tavri::pg
