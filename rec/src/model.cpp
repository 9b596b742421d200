/*
 * Keeps co-occurrence counts in a window of time buckets and turns them into scores. A timestamp
 * becomes an epoch, and each row holds one counter per bucket, slot 0 being its newest epoch.
 * Writes move that window forward, whereas reads leave it alone and work out ages from the query's
 * epoch. decayed_count reduces a row to one weight, and score_pair combines four such weights into
 * a score. Names are replaced by dense ids, and only intern and model_entry create entries; both
 * find methods leave the state as it is.
 */
#include "rec/src/model.h"

#include <algorithm>
#include <cmath>

namespace rec {

uint32_t epoch_of(uint64_t ts_secs, uint64_t bucket_secs) {
    // With buckets of 3600 seconds, 7199 falls in epoch 1 and 7200 in epoch 2. A bucket size of 0
    // is taken as 1 to avoid dividing by zero.
    return static_cast<uint32_t>(ts_secs / (bucket_secs == 0 ? 1 : bucket_secs));
}

namespace {

void add_one(uint32_t& slot, uint64_t& saturated) {
    // A full counter stays at its maximum instead of wrapping to 0, and the lost increment is
    // tallied.
    if (slot == kCounterMax)
        ++saturated;
    else
        ++slot;
}

}  // namespace

void Row::bump(uint32_t e, uint64_t& saturated) {
    // A late event goes into the slot of its own epoch without moving the window; one older than
    // the window is dropped.
    if (e < epoch) {
        uint32_t back = epoch - e;
        if (back < kBuckets) add_one(counts[back], saturated);
        return;
    }
    uint32_t gap = e - epoch;
    if (gap >= kBuckets) {
        counts.fill(0);
    } else if (gap > 0) {
        // Runs from the top slot down so that each count is read before it is overwritten. With a
        // gap of 2, counts move two slots up and slots 0 and 1 are then zeroed.
        for (uint32_t k = kBuckets; k-- > gap;) counts[k] = counts[k - gap];
        for (uint32_t k = 0; k < gap; ++k) counts[k] = 0;
    }
    epoch = e;
    add_one(counts[0], saturated);
}

Model Model::at(uint32_t e) {
    Model m;
    m.baskets = Row::at(e);
    m.seen_epoch = e;
    return m;
}

void Model::rotate_seen(uint32_t e) {
    if (e <= seen_epoch) return;
    uint32_t gap = e - seen_epoch;
    if (gap >= kBuckets) {
        for (auto& s : seen) s.clear();
    } else {
        // Same shift as in Row::bump, but by moving the sets. A moved-from set has unspecified
        // contents, so the clearing below is needed for more than tidiness.
        for (uint32_t k = kBuckets; k-- > gap;) seen[k] = std::move(seen[k - gap]);
        for (uint32_t k = 0; k < gap; ++k) seen[k].clear();
    }
    seen_epoch = e;
}

// Looks at the window as it stands, so ids that should have aged out are still found until
// rotate_seen is called with the current epoch.
bool Model::was_seen(uint64_t basket_id) const {
    for (const auto& s : seen)
        if (s.contains(basket_id)) return true;
    return false;
}

uint32_t Interner::intern(std::string_view name) {
    if (auto it = ids.find(std::string(name)); it != ids.end()) return it->second;
    // The id is the position the name is about to take, so names and ids must grow together and
    // names must not be reordered.
    uint32_t id = static_cast<uint32_t>(names.size());
    names.emplace_back(name);
    ids.emplace(std::string(name), id);
    return id;
}

std::optional<uint32_t> Interner::find(std::string_view name) const {
    auto it = ids.find(std::string(name));
    if (it == ids.end()) return std::nullopt;
    return it->second;
}

Model& Store::model_entry(std::string_view name, uint32_t epoch) {
    auto it = models.find(std::string(name));
    if (it != models.end()) return it->second;
    return models.emplace(std::string(name), Model::at(epoch)).first->second;
}

const Model* Store::find(std::string_view name) const {
    auto it = models.find(std::string(name));
    return it == models.end() ? nullptr : &it->second;
}

std::optional<Scoring> scoring_from_name(std::string_view name) {
    if (name == "llr") return Scoring::Llr;
    if (name == "cosine") return Scoring::Cosine;
    if (name == "jaccard") return Scoring::Jaccard;
    if (name == "lift") return Scoring::Lift;
    if (name == "count") return Scoring::Count;
    return std::nullopt;
}

std::string_view scoring_name(Scoring s) {
    switch (s) {
        case Scoring::Llr: return "llr";
        case Scoring::Cosine: return "cosine";
        case Scoring::Jaccard: return "jaccard";
        case Scoring::Lift: return "lift";
        case Scoring::Count: return "count";
    }
    return "llr";
}

double decayed_count(const Row* row, uint32_t q, double half_life) {
    if (row == nullptr) return 0;
    uint32_t base = q - row->epoch;  // wraps for a row newer than q, which then counts nothing
    double sum = 0;
    for (uint32_t k = 0; k < kBuckets; ++k) {
        // Added in 64 bits so that a wrapped base stays far above 7 instead of coming round to a
        // small age. A row at epoch 10 read at 12 gives slot 3 an age of 5.
        uint64_t age = uint64_t{base} + k;
        if (row->counts[k] == 0 || age > 7) continue;
        double c = row->counts[k];
        // The weight halves every half_life buckets: with a half-life of 5, a count of 4 at age 5
        // adds 2.
        sum += half_life > 0 ? c * std::exp2(-static_cast<double>(age) / half_life) : c;
    }
    return sum;
}

namespace {

double xlogx(double x) { return x > 0 ? x * std::log(x) : 0; }

// Log-likelihood ratio over the 2x2 table of baskets with and without each item. For k11 = 2, n_a
// = 3, n_b = 4 and n = 10 the cells are 2, 1, 2 and 5, and the score is about 1.27; independent
// items score near 0. The clamps keep cells from going negative when the counts do not quite fit
// together, and a result rounded below 0 becomes 0.
double llr(double k11, double n_a, double n_b, double n) {
    double k12 = std::max(n_a - k11, 0.0);
    double k21 = std::max(n_b - k11, 0.0);
    double k22 = std::max(n - n_a - n_b + k11, 0.0);
    double total = k11 + k12 + k21 + k22;
    double row = xlogx(total) - xlogx(k11 + k12) - xlogx(k21 + k22);
    double col = xlogx(total) - xlogx(k11 + k21) - xlogx(k12 + k22);
    double cell = xlogx(total) - xlogx(k11) - xlogx(k12) - xlogx(k21) - xlogx(k22);
    return std::max(2 * (row + col - cell), 0.0);
}

}  // namespace

double score_pair(Scoring s, double k11, double n_a, double n_b, double n) {
    // For the same counts (2, 3, 4, 10) cosine gives 0.577, jaccard 0.4, lift 1.67 and count 2, so
    // scores from different methods are not comparable.
    switch (s) {
        case Scoring::Llr: return llr(k11, n_a, n_b, n);
        case Scoring::Cosine: return k11 / std::sqrt(n_a * n_b);
        case Scoring::Jaccard: return k11 / (n_a + n_b - k11);
        case Scoring::Lift: return n <= 0 ? 0 : k11 * n / (n_a * n_b);
        case Scoring::Count: return k11;
    }
    return 0;
}

}  // namespace rec
