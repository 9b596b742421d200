#include "server/src/common/output_limit.h"

namespace tavri::server {

bool OutputLimit::within(size_t pending, Clock::time_point now) {
    if (pending > hard_) return false;
    if (pending <= soft_) {
        over_soft_since_.reset();
        return true;
    }
    if (!over_soft_since_) over_soft_since_ = now;
    return now - *over_soft_since_ < soft_for_;
}

std::optional<OutputLimit::Clock::time_point> OutputLimit::soft_deadline() const {
    if (!over_soft_since_) return std::nullopt;
    return *over_soft_since_ + soft_for_;
}

}  // namespace tavri::server
