#include "server/src/raft/leader_clock.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "doc/collection/update.h"

namespace raft {

namespace {

using base::Document;

// Whether two field paths name the same field or one lies inside the other.
bool overlap(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);
    return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '.');
}

// Whether an operator between positions `from` and `to` touches a field of `dates`.
bool touched_between(const std::vector<base::Object::Member>& members, size_t from, size_t to,
                     const base::Object& dates) {
    for (size_t i = std::min(from, to) + 1; i < std::max(from, to); ++i) {
        if (!members[i].second.is_object()) return true;
        for (const auto& [path, arg] : members[i].second.as_object())
            for (const auto& [field, unused] : dates)
                if (overlap(path, field)) return true;
    }
    return false;
}

// The update with its `$currentDate` fields written as a `$set` of `stamp`. Operators run in
// their order, so a field that both set keeps the value of the later one; without a `$set` the
// `$currentDate` becomes one in its place. An operator between the two that touches a date field
// would see another order, so such an update is left as it is.
Document settle_current_date(const Document& update, const std::string& stamp) {
    if (!update.is_object()) return update;
    const auto& members = update.as_object().members();
    size_t date_at = members.size(), set_at = members.size();
    for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == "$currentDate" && date_at == members.size()) date_at = i;
        if (members[i].first == "$set" && set_at == members.size()) set_at = i;
    }
    if (date_at == members.size() || !members[date_at].second.is_object()) return update;
    if (set_at != members.size() && !members[set_at].second.is_object()) return update;
    const base::Object& dates = members[date_at].second.as_object();
    if (set_at != members.size() && touched_between(members, date_at, set_at, dates)) return update;
    base::Object out;
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& [op, spec] = members[i];
        if (i == date_at && set_at == members.size()) {
            base::Object set;
            for (const auto& [field, arg] : dates) set.insert_or_assign(field, Document(stamp));
            out.push_back_unchecked("$set", Document(std::move(set)));
        } else if (i == set_at) {
            base::Object set = spec.as_object();
            for (const auto& [field, arg] : dates)
                if (date_at > set_at || !set.contains(field)) set.insert_or_assign(field, Document(stamp));
            out.push_back_unchecked("$set", Document(std::move(set)));
        } else if (i != date_at) {
            out.push_back_unchecked(op, spec);
        }
    }
    return Document(std::move(out));
}

bool carries_clock(RequestKind kind) {
    switch (kind) {
        case RequestKind::Insert:
        case RequestKind::InsertMany:
        case RequestKind::Update:
        case RequestKind::UpdateOne:
        case RequestKind::Delete:
        case RequestKind::DeleteOne:
        case RequestKind::CommitTransaction:
        case RequestKind::ExpireDocuments:
        case RequestKind::WormRelease: return true;
        default: return false;
    }
}

TavriRequest settle(TavriRequest r, const std::string& stamp, uint64_t micros) {
    if (carries_clock(r.kind) && !r.leader_time_micros) r.leader_time_micros = micros;
    switch (r.kind) {
        case RequestKind::Update:
        case RequestKind::UpdateOne: r.update = settle_current_date(r.update, stamp); break;
        case RequestKind::CommitTransaction:
            for (auto& op : r.write_ops)
                if (op.kind == TransactionWriteOp::Kind::Update) op.update = settle_current_date(op.update, stamp);
            break;
        case RequestKind::Scoped:
            if (r.inner.has_value()) r.inner = InnerRequest(settle(*r.inner, stamp, micros));
            break;
        default: break;
    }
    return r;
}

}  // namespace

TavriRequest with_leader_clock(TavriRequest request, std::chrono::system_clock::time_point now) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return settle(std::move(request), tavri::update::now_rfc3339(now), us < 0 ? 0 : static_cast<uint64_t>(us));
}

}  // namespace raft
