/*
 * Reduces runs of rows to one value per candle. span_of finds the rows of a label range, merge_of
 * picks the rule for a column, and reduce applies that rule over the span. PeriodFold collects
 * spans per key, call after call, until enough_ accepts a key's count, and candles returns them in
 * reverse order of arrival.
 */
#include "quest/candles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace orvane::quest {

Merge merge_of(std::string_view f) {
    if (f == "open") return Merge::First;
    if (f == "close" || f == "settle" || f == "open_interest") return Merge::Last;
    if (f == "volume" || f == "turnover") return Merge::Sum;
    if (f == "high") return Merge::Max;
    if (f == "low") return Merge::Min;
    return Merge::Skip;
}

// Labels must be ascending, and both ends are included: 10, 20, 30 with 15 to 30 give rows 1 to 2.
// Searching hi from lo keeps it from falling before lo, so a range without rows gives last = first
// - 1.
Span span_of(const int64_t* labels, size_t n, int64_t start, int64_t end) {
    const int64_t* lo = std::lower_bound(labels, labels + n, start);
    const int64_t* hi = std::upper_bound(lo, labels + n, end);
    return Span{lo - labels, (hi - labels) - 1};
}

Span span_of(const std::vector<int64_t>& labels, int64_t start, int64_t end) {
    return span_of(labels.data(), labels.size(), start, end);
}

// First and Last return the row as it is, NaN included, and need a span with rows. Where no number
// is found, Sum gives 0 but Max and Min give NaN.
double reduce(const double* v, Span s, Merge how) {
    switch (how) {
        case Merge::First: return v[s.first];
        case Merge::Last: return v[s.last];
        case Merge::Sum: {
            double t = 0.0;
            for (auto i = s.first; i <= s.last; ++i)
                if (!std::isnan(v[i])) t += v[i];
            return t;
        }
        case Merge::Max:
        case Merge::Min: {
            double best = std::numeric_limits<double>::quiet_NaN();
            for (auto i = s.first; i <= s.last; ++i) {
                if (std::isnan(v[i])) continue;
                if (std::isnan(best) || (how == Merge::Max ? v[i] > best : v[i] < best)) best = v[i];
            }
            return best;
        }
        case Merge::Skip: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

int64_t reduce(const int64_t* v, Span s, Merge how) {
    switch (how) {
        case Merge::First: return v[s.first];
        case Merge::Last: return v[s.last];
        case Merge::Sum: {
            // Wraps on overflow as the host's int64 column sum does.
            uint64_t t = 0;
            for (auto i = s.first; i <= s.last; ++i) t += static_cast<uint64_t>(v[i]);
            return static_cast<int64_t>(t);
        }
        // Needs a span with rows: on an empty range max_element returns the end pointer, which
        // must not be read.
        case Merge::Max: return *std::max_element(v + s.first, v + s.last + 1);
        case Merge::Min: return *std::min_element(v + s.first, v + s.last + 1);
        case Merge::Skip: break;
    }
    return 0;
}

}  // namespace orvane::quest

namespace orvane::quest {

PeriodFold::PeriodFold(size_t keys, bool map_form, bool has_columns, std::function<bool(long long)> enough)
    : map_form_(map_form), has_columns_(has_columns), enough_(std::move(enough)), runs_(keys) {}

void PeriodFold::add(const std::vector<Span>& spans) {
    if (done_) return;
    auto prepend = [&](size_t k) {
        if (!spans[k].empty()) runs_[k].push_back(spans[k]);
        // Asked even when the span was empty and the count is unchanged. Setting done_ does not
        // stop the loop over the keys, so the later ones still get this call's span.
        if (enough_(static_cast<long long>(runs_[k].size()))) done_ = true;
    };
    if (map_form_) {
        if (runs_.empty()) return;  // an empty map stays empty
        if (!started_) {
            // The first call stores its spans without asking enough_, so even a limit of one is
            // first tested on the second call.
            for (size_t k = 0; k < runs_.size(); ++k)
                if (!spans[k].empty()) runs_[k].push_back(spans[k]);
            started_ = true;
            return;
        }
        for (size_t k = 0; k < runs_.size(); ++k) prepend(k);
        return;
    }
    auto& run = runs_[0];
    if (!has_columns_) {
        // A candle without columns is an empty frame: it replaces the result
        // every time and never counts.
        run.clear();
        if (!spans[0].empty()) run.push_back(spans[0]);
        return;
    }
    // Empty spans before the first one with rows are ignored, and that first one is stored without
    // asking enough_.
    if (run.empty()) {
        if (!spans[0].empty()) run.push_back(spans[0]);
        return;
    }
    prepend(0);
}

std::vector<Span> PeriodFold::candles(size_t k) const {
    return std::vector<Span>(runs_[k].rbegin(), runs_[k].rend());
}

}  // namespace orvane::quest
