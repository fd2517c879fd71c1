/*
 * Applies winsorising and scaling steps to a table, one column at a time. run_steps chains steps
 * by feeding each result to the next through two alternating buffers. run_step finds the
 * table-wide quartiles if the step needs them, then hands ranges of columns to step_columns, on
 * several threads when the table is large. Each step_columns call has its own work vectors and
 * writes only its own columns, so threads share just data they read.
 */
#include "factor/clean.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::factor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The values of column j that are not NaN, in row order.
void present(const Input& in, std::size_t j, std::vector<double>& v) {
    v.clear();
    for (std::size_t i = 0; i < in.rows; ++i) {
        const double x = in.at(i, j);
        if (!std::isnan(x)) v.push_back(x);
    }
}

// Median of v (reordered in place).
double median(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n == 0) return kNaN;
    const std::size_t half = n / 2;
    std::nth_element(v.begin(), v.begin() + half, v.end());
    const double upper = v[half];
    if (n % 2) return upper;
    // nth_element left the `half` smallest values in front, so their maximum is the other middle
    // value: 4, 1, 3, 2 gives upper 3, lower 2 and the median 2.5.
    const double lower = *std::max_element(v.begin(), v.begin() + half);
    return (lower + upper) / 2.0;
}

// Pairwise sum, as NumPy adds a contiguous run (blocks of 128, eight
// partial sums), so means agree with the library's to the last bit in
// most cases.
double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += a[i];
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = a[k];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int k = 0; k < 8; ++k) r[k] += a[i + k];
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += a[i];
        return s;
    }
    std::size_t half = n / 2;
    // The left part stays a multiple of 8, so its blocks leave no remainder: 200 values split into
    // 96 and 104. Another split would change the rounding.
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

struct Moments {
    double mean = kNaN, std = kNaN, min = kNaN, max = kNaN;
};

// Mean, sample standard deviation (divisor n - 1), minimum and maximum.
Moments moments(const std::vector<double>& v, std::vector<double>& scratch) {
    Moments m;
    const std::size_t n = v.size();
    if (n == 0) return m;
    m.mean = pairwise_sum(v.data(), n) / static_cast<double>(n);
    m.min = *std::min_element(v.begin(), v.end());
    m.max = *std::max_element(v.begin(), v.end());
    // A single value would make the divisor 0; std then stays NaN, which turns a standardised
    // column into NaN and makes the three-deviation clip change nothing.
    if (n >= 2) {
        scratch.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double d = v[i] - m.mean;
            scratch[i] = d * d;
        }
        m.std = std::sqrt(pairwise_sum(scratch.data(), n) / static_cast<double>(n - 1));
    }
    return m;
}

// Every value at or below lo becomes lo, at or above hi becomes hi; a NaN
// bound replaces nothing.
void clip_column(const Input& in, std::size_t j, double lo, double hi, double* out) {
    for (std::size_t i = 0; i < in.rows; ++i) {
        const double x = in.at(i, j);
        double y = x;
        // Both tests read x, not y, so where the bounds coincide hi is written; a NaN x fails both
        // and stays NaN.
        if (x <= lo) y = lo;
        if (x >= hi) y = hi;
        out[i] = y;
    }
}

template <class F>
void map_column(const Input& in, std::size_t j, double* out, F f) {
    for (std::size_t i = 0; i < in.rows; ++i) out[i] = f(in.at(i, j));
}

// rank / count with ties averaged; NaN neither ranked nor counted.
void percentage_column(const Input& in, std::size_t j, double* out, std::vector<std::pair<double, std::size_t>>& order) {
    order.clear();
    for (std::size_t i = 0; i < in.rows; ++i) {
        const double x = in.at(i, j);
        out[i] = kNaN;
        // Leaving NaN out keeps the sort's ordering valid and lets the tie loop below advance, as
        // a NaN is unequal even to itself.
        if (!std::isnan(x)) order.emplace_back(x, i);
    }
    // Ties share one averaged rank, so their order among themselves is free.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const double count = static_cast<double>(order.size());
    // a and b bound a run of equal values, and ++b yields the 1-based rank as it advances. For 10,
    // 20, 20, 30 the middle run sums 2 + 3, so both get 2.5 / 4 = 0.625, and the last gets 1.
    for (std::size_t a = 0; a < order.size();) {
        std::size_t b = a;
        double sum_ranks = 0.0;
        while (b < order.size() && order[b].first == order[a].first) sum_ranks += static_cast<double>(++b);
        const double rank = sum_ranks / static_cast<double>(b - a);
        for (std::size_t k = a; k < b; ++k) out[order[k].second] = rank / count;
        a = b;
    }
}

// NumPy's linear interpolation between neighbours a and b at fraction t.
double lerp(double a, double b, double t) {
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

}  // namespace

bool step_of(std::string_view name, Step& out) {
    static const std::pair<const char*, Step> names[] = {
        {"median_extremum", Step::MedianExtremum},   {"triple_deviation", Step::TripleDeviation},
        {"four_point", Step::FourPoint},             {"standardize", Step::Standardize},
        {"range_standardize", Step::RangeStandardize}, {"range_normalization", Step::RangeNormalization},
        {"percentage_score", Step::PercentageScore}};
    for (const auto& [n, s] : names)
        if (name == n) {
            out = s;
            return true;
        }
    return false;
}

void pooled_quartiles(const Input& in, double& q1, double& q3) {
    // Set first, so that both early returns below leave NaN.
    q1 = q3 = kNaN;
    std::vector<double> pool;
    pool.reserve(in.rows * in.cols);
    for (std::size_t j = 0; j < in.cols; ++j)
        for (std::size_t i = 0; i < in.rows; ++i) {
            const double x = in.at(i, j);
            if (std::isnan(x)) return;
            pool.push_back(x);
        }
    const std::size_t n = pool.size();
    if (n == 0) return;
    // Each call reorders pool but keeps its values, so the second needs no fresh copy. For 1, 2,
    // 3, 4 and p = 0.25, virt is 0.75, between the two smallest, giving 1.75; p = 0.75 gives virt
    // 2.25 and the result 3.25.
    auto at = [&](double p) {
        // The virtual index as NumPy computes it for the linear method.
        const double virt = static_cast<double>(n) * p + (1.0 - p) - 1.0;
        const double below = std::floor(virt);
        const double t = virt - below;
        const std::size_t lo = static_cast<std::size_t>(std::clamp(below, 0.0, static_cast<double>(n - 1)));
        std::nth_element(pool.begin(), pool.begin() + lo, pool.end());
        const double a = pool[lo];
        // Nothing after lo is smaller than a, so the minimum there is the next value in order; the
        // last value has no successor.
        const double b = lo + 1 < n ? *std::min_element(pool.begin() + lo + 1, pool.end()) : a;
        return lerp(a, b, t);
    };
    q1 = at(0.25);
    q3 = at(0.75);
}

namespace {

void step_columns(Step step, const Input& in, double* out, double q1, double q3, std::size_t from, std::size_t to) {
    std::vector<double> v, scratch;
    std::vector<std::pair<double, std::size_t>> order;
    v.reserve(in.rows);
    for (std::size_t j = from; j < to; ++j) {
        double* col = out + j * in.rows;
        switch (step) {
        case Step::MedianExtremum: {
            present(in, j, v);
            const double m = median(v);
            // v now holds distances from the median, and their median is mad. For 1, 2, 3, 4, 100,
            // m is 3 and mad is 1, so the bounds are -2.2 and 8.2 and 100 becomes 8.2. If mad is
            // 0, both bounds are m and every value present becomes m.
            for (double& x : v) x = std::fabs(x - m);
            const double mad = median(v);
            clip_column(in, j, m - 5.2 * mad, m + 5.2 * mad, col);
            break;
        }
        case Step::TripleDeviation: {
            present(in, j, v);
            const Moments s = moments(v, scratch);
            clip_column(in, j, s.mean - 3 * s.std, s.mean + 3 * s.std, col);
            break;
        }
        case Step::FourPoint: {
            present(in, j, v);
            const double m = median(v);
            // The quartiles come from the whole table, the median from this column: q1 = 1, q3 = 5
            // and m = 2 give bounds -0.5 and 9.5. One NaN anywhere in the table makes the
            // quartiles NaN, and then no column is changed.
            clip_column(in, j, q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m), col);
            break;
        }
        case Step::Standardize: {
            present(in, j, v);
            const Moments s = moments(v, scratch);
            map_column(in, j, col, [&](double x) { return (x - s.mean) / s.std; });
            break;
        }
        case Step::RangeStandardize: {
            present(in, j, v);
            const Moments s = moments(v, scratch);
            map_column(in, j, col, [&](double x) { return (x - s.mean) / (s.max - s.min); });
            break;
        }
        case Step::RangeNormalization: {
            present(in, j, v);
            const Moments s = moments(v, scratch);
            // 2, 4, 6 becomes 0, 0.5, 1. A constant column divides 0 by 0 and turns into NaN.
            map_column(in, j, col, [&](double x) { return (x - s.min) / (s.max - s.min); });
            break;
        }
        case Step::PercentageScore:
            percentage_column(in, j, col, order);
            break;
        }
    }
}

// Columns are independent: large tables are shared among a few threads.
template <class F>
void for_columns(const Input& in, F work) {
    constexpr std::size_t kMinCells = 1 << 17;
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    std::size_t threads = std::min<std::size_t>({4, hw, in.cols});
    if (in.rows * in.cols < kMinCells || threads < 2) {
        work(0, in.cols);
        return;
    }
    std::vector<std::thread> pool;
    // Rounded up, so a later range can be empty: 5 columns on 4 threads give per = 2 and ranges
    // 0-2, 2-4 and 4-5, and the fourth is skipped.
    const std::size_t per = (in.cols + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t from = t * per, to = std::min(in.cols, from + per);
        if (from < to) pool.emplace_back([=] { work(from, to); });
    }
    // The calling thread takes the first range. `work` may refer to the caller's locals, so the
    // threads are joined before returning.
    work(0, std::min(in.cols, per));
    for (auto& th : pool) th.join();
}

}  // namespace

void run_step(Step step, const Input& in, double* out) {
    double q1 = kNaN, q3 = kNaN;
    if (step == Step::FourPoint) pooled_quartiles(in, q1, q3);
    for_columns(in, [&](std::size_t from, std::size_t to) { step_columns(step, in, out, q1, q3, from, to); });
}

void run_steps(const std::vector<Step>& steps, const Input& in, double* out, double* scratch) {
    if (steps.empty()) return;
    // Ping-pong between the two buffers so that the last step writes `out`.
    double* bufs[2] = {out, scratch};
    // Odd counts begin with out, even ones with scratch: three steps write out, scratch, out, and
    // two write scratch, out.
    std::size_t target = (steps.size() - 1) % 2;
    Input src = in;
    for (Step step : steps) {
        run_step(step, src, bufs[target]);
        // Results lie column after column, so the next step reads them with row stride 1 and
        // column stride rows, whatever layout `in` had.
        src = Input{bufs[target], in.rows, in.cols, 1, static_cast<std::ptrdiff_t>(in.rows)};
        target ^= 1;
    }
}

}  // namespace orvane::factor
