// The key a TavMem mirror write names (TavMemStore::Write::key). A loop thread makes it and the
// store's thread drops it once the write is applied: held in place up to kInline bytes (a
// benchmark's or an application's usual key), so that a write's key costs no allocation on one
// thread and no free on the other; a longer key takes one allocation of its exact size.
// A value type: copies own their bytes; a moved-from key is empty.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tavri::server::access {

class TavMemKey {
public:
    static constexpr size_t kInline = 40;

    TavMemKey() = default;
    explicit TavMemKey(std::string_view s) { assign(s); }
    TavMemKey(const TavMemKey& o) { assign(o.view()); }
    TavMemKey& operator=(const TavMemKey& o) {
        if (this != &o) assign(o.view());
        return *this;
    }
    TavMemKey(TavMemKey&& o) noexcept { take(o); }
    TavMemKey& operator=(TavMemKey&& o) noexcept {
        if (this != &o) {
            heap_.reset();
            take(o);
        }
        return *this;
    }
    ~TavMemKey() = default;

    // Replaces the bytes; `s` may not point into this key.
    void assign(std::string_view s) {
        if (s.size() <= kInline) {
            heap_.reset();
            if (!s.empty()) std::memcpy(inline_, s.data(), s.size());
        } else {
            heap_ = std::make_unique_for_overwrite<char[]>(s.size());
            std::memcpy(heap_.get(), s.data(), s.size());
        }
        size_ = s.size();
    }

    std::string_view view() const { return {heap_ ? heap_.get() : inline_, size_}; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    friend bool operator==(const TavMemKey& a, std::string_view b) { return a.view() == b; }

private:
    void take(TavMemKey& o) noexcept {
        size_ = o.size_;
        if (o.heap_) heap_ = std::move(o.heap_);
        else if (size_ != 0) std::memcpy(inline_, o.inline_, size_);
        o.size_ = 0;
    }

    std::unique_ptr<char[]> heap_;
    size_t size_ = 0;
    char inline_[kInline];
};

}  // namespace tavri::server::access
