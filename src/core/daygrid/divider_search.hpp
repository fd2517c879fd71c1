// Where a time key falls among sorted boundaries ("dividers"), read in place
// through their stride.  The halving steps are the plain ones (probe at the
// floor of the middle) and NaN sorts after every number, as in NumPy: over
// dividers sorted in NumPy's order the positions are searchsorted's.  Over
// unsorted ones they are this search's, whatever NumPy is loaded (NumPy 2's
// own search walks them otherwise).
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

// A hint only: a row out of range is never read, and harmless here.
inline void prefetch_row(const Strided& d, std::int64_t i) {
    const auto base = reinterpret_cast<std::uintptr_t>(d.data);
    __builtin_prefetch(reinterpret_cast<const void*>(base + static_cast<std::uintptr_t>(i * d.stride)));
}

// `c ? a : b` without a branch: the halving steps go either way at random, so
// a branch would be mispredicted every other step.
inline std::int64_t select(bool c, std::int64_t a, std::int64_t b) {
#if defined(__x86_64__)
    asm("test %1, %1\n\tcmovne %2, %0" : "+r"(b) : "r"(c), "r"(a) : "cc");
    return b;
#else
    const std::int64_t m = -static_cast<std::int64_t>(c);
    return (a & m) | (b & ~m);
#endif
}

// The probe NumPy's halving search takes within [lo, hi).
inline std::int64_t probe(std::int64_t lo, std::int64_t hi) { return lo + ((hi - lo) >> 1); }

// The halving search, probe for probe that of NumPy 1's searchsorted:
// `right(v)` says whether the search goes on past divider v.  The probes of
// the next two steps are known before the current one is read, so they are
// fetched meanwhile, and the next probe is picked without a branch: over a
// large table the steps' memory waits overlap instead of adding up.
template <class T, class GoRight>
std::int64_t halving(const Strided& d, GoRight right) {
    std::int64_t lo = 0, hi = d.size, mid = probe(0, d.size);
    while (lo < hi) {
        const std::int64_t before = probe(lo, mid), after = probe(mid + 1, hi);
        prefetch_row(d, before);
        prefetch_row(d, after);
        prefetch_row(d, probe(lo, before));
        prefetch_row(d, probe(before + 1, mid));
        prefetch_row(d, probe(mid + 1, after));
        prefetch_row(d, probe(after + 1, hi));
        const bool r = right(d.at<T>(mid));
        lo = select(r, mid + 1, lo);
        hi = select(r, hi, mid);
        mid = select(r, after, before);
    }
    return lo;
}

// Insertion point of `key`: after equal dividers when `Right`, before them
// otherwise.  NaN sorts after every number, as in NumPy's sort order; each
// case below is that order reduced to one comparison.
template <bool Right>
std::int64_t insertion(const Strided& d, std::int64_t key) {
    if constexpr (Right)
        return halving<std::int64_t>(d, [key](std::int64_t v) { return v <= key; });
    else
        return halving<std::int64_t>(d, [key](std::int64_t v) { return v < key; });
}

template <bool Right>
std::int64_t insertion(const Strided& d, double key) {
    if (key == key) {
        if constexpr (Right)
            return halving<double>(d, [key](double v) { return v <= key; });
        else
            return halving<double>(d, [key](double v) { return v < key; });
    }
    // A NaN key lies at or after every divider, and after every number.
    if constexpr (Right) return d.size;
    else return halving<double>(d, [](double v) { return v == v; });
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
