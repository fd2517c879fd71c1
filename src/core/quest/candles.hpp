// Candles of whole periods out of sorted bars: which bars fall into each
// period, and how one run of bars merges into one candle value per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace orvane::quest {

// How a field of a candle is taken from its bars.
enum class Merge { First, Last, Sum, Max, Min, Skip };

// The rule of a field name: open from the first bar; close, settle and open
// interest from the last; volume and turnover summed; the highest high and
// the lowest low; any other name gives no column.
Merge merge_of(std::string_view field);

// Bars [first, last] (row positions, both included) of one period; empty
// when first > last.
struct Span {
    std::ptrdiff_t first = 0;
    std::ptrdiff_t last = -1;
    bool empty() const { return first > last; }
};

// The rows of sorted `labels` with start <= label <= end.
Span span_of(const std::vector<int64_t>& labels, int64_t start, int64_t end);
Span span_of(const int64_t* labels, size_t n, int64_t start, int64_t end);

// Sum, largest and smallest of rows [first, last], leaving NaN out: a run
// of NaN only sums to 0 and has NaN as its largest and smallest value.
double reduce(const double* v, Span s, Merge how);
int64_t reduce(const int64_t* v, Span s, Merge how);

// Candles of one call, folded period by period, newest period first (each
// new candle goes in front of the ones already there, so the result reads
// oldest first).  `keys` securities, each with its own run of spans.
class PeriodFold {
public:
    // map_form: a list of securities (the count is tested on every key, and
    // the first period fills an empty map); otherwise one security, whose
    // frame counts as empty while it has no rows or, with no recognised
    // field at all (has_columns false), always.  `enough(rows)`: whether a
    // frame of that many candles holds the count asked for (the caller
    // compares with its own count, of whatever kind); it may throw.
    PeriodFold(size_t keys, bool map_form, bool has_columns, std::function<bool(long long)> enough);

    // True once enough candles are there: the remaining periods are passed over.
    bool done() const { return done_; }

    // Map form: whether a period with trading days filled the map yet.
    bool started() const { return started_; }

    // One period that has trading days: the bars of each key in it.
    void add(const std::vector<Span>& spans);

    // The spans that gave a candle for key k, oldest first.
    std::vector<Span> candles(size_t k) const;

private:
    bool map_form_, has_columns_, started_ = false, done_ = false;
    std::function<bool(long long)> enough_;
    std::vector<std::vector<Span>> runs_;  // newest first
};

}  // namespace orvane::quest
