// The plain model the list tests check against: a deque of element texts, and LREM's rule on it
// (count > 0 removes the first count matches from the head, < 0 from the tail, 0 every match).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace tavri::tavmem::testing_support {

inline int64_t model_remove(std::deque<std::string>& m, const std::string& v, int64_t count) {
    int64_t removed = 0;
    if (count >= 0) {
        for (auto p = m.begin(); p != m.end();)
            if (*p == v && (count == 0 || removed < count)) {
                p = m.erase(p);
                ++removed;
            } else {
                ++p;
            }
    } else {
        for (size_t i = m.size(); i-- > 0 && removed < -count;)
            if (m[i] == v) {
                m.erase(m.begin() + static_cast<long>(i));
                ++removed;
            }
    }
    return removed;
}

}  // namespace tavri::tavmem::testing_support
