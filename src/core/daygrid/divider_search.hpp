// Where a time key falls among sorted boundaries ("dividers"), read in place
// through their stride.  The halving steps and comparisons are NumPy's
// searchsorted ones (NaN after every number), so positions agree with it on
// any input, sorted or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::daygrid {

inline constexpr const char* kCannotGoEarlier = "Cannot go earlier in calendar!";

// `size` keys, `stride` bytes apart (either sign, possibly unaligned).
struct Strided {
    const char* data;
    std::ptrdiff_t stride;
    std::int64_t size;

    template <class T>
    T at(std::int64_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
};

inline bool key_less(std::int64_t a, std::int64_t b) { return a < b; }
// NaN sorts last, as in NumPy's sort order.
inline bool key_less(double a, double b) { return a < b || (b != b && a == a); }

// Large tables are latency-bound: fetch both possible next probes while the
// current one is compared.  A hint only: a row one past the end is harmless.
inline void prefetch_row(const Strided& d, std::int64_t i) {
    const auto base = reinterpret_cast<std::uintptr_t>(d.data);
    __builtin_prefetch(reinterpret_cast<const void*>(base + static_cast<std::uintptr_t>(i * d.stride)));
}

inline void prefetch_children(const Strided& d, std::int64_t lo, std::int64_t mid, std::int64_t hi) {
    prefetch_row(d, lo + ((mid - lo) >> 1));
    prefetch_row(d, mid + 1 + ((hi - mid - 1) >> 1));
}

// Insertion point of `key`: after equal dividers when `Right`, before them
// otherwise.
template <bool Right, class T>
std::int64_t insertion(const Strided& d, T key) {
    std::int64_t lo = 0, hi = d.size;
    while (lo < hi) {
        const std::int64_t mid = lo + ((hi - lo) >> 1);
        prefetch_children(d, lo, mid, hi);
        const T v = d.at<T>(mid);
        if (Right ? !key_less(key, v) : key_less(v, key))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// R: the number of dividers at or before `key`.
template <class T>
std::int64_t right_position(const Strided& d, T key) {
    return insertion<true>(d, key);
}

// L: the number of dividers strictly before `key`.
template <class T>
std::int64_t left_position(const Strided& d, T key) {
    return insertion<false>(d, key);
}

// The move of ensure from the get position `i`: by `match_plus` when the key
// is that divider, else by `offset`, a backward move counting the divider
// after the key as its first step; never below zero.  Generic so that the
// store-column search can run it over host numbers of any size.
template <class N>
N ensure_move(const N& i, bool exact, const N& offset, const N& match_plus, const N& zero, const N& one) {
    N r = exact ? i + match_plus : (offset < zero ? i + (offset + one) : i + offset);
    return r < zero ? zero : r;
}

template <class T>
std::int64_t ensure_position(const Strided& d, T key, std::int64_t offset, std::int64_t match_plus) {
    // No divider to compare with: answer as the store-column search does.
    if (d.size == 0) return 0;
    const std::int64_t i = right_position(d, key) - 1;
    const bool exact = d.at<T>(i < 0 ? 0 : i) == key;
    return ensure_move<std::int64_t>(i, exact, offset, match_plus, 0, 1);
}

// Last divider strictly before `key`, one less while `key` lies less than
// `bar` after it: for bar start times, the last bar already ended.
inline std::int64_t previous_bar_position(const Strided& d, std::int64_t key, std::int64_t bar) {
    if (d.size == 0) return -1;  // no bar has ended
    const std::int64_t i = left_position(d, key) - 1;
    // Exact difference: wrapping 64-bit arithmetic would flip the answer
    // for keys far apart.
    const __int128 gap = static_cast<__int128>(key) - d.at<std::int64_t>(i < 0 ? 0 : i);
    return gap < bar ? i - 1 : i;
}

inline std::int64_t previous_bar_position(const Strided& d, double key, double bar) {
    if (d.size == 0) return -1;
    const std::int64_t i = left_position(d, key) - 1;
    return key - d.at<double>(i < 0 ? 0 : i) < bar ? i - 1 : i;
}

}  // namespace orvane::daygrid
