// A number with the host's arithmetic rules for the two kinds the fee
// formulas see in practice: exact integers and reals (IEEE doubles).  Any
// case where a native result could differ from the host's (integer
// overflow, huge integers meeting reals, division by zero) throws Fallback,
// and the caller redoes the formula with the host's own numbers.
#pragma once

#include <cstdint>

namespace orvane::fees {

struct Fallback {};

struct Num {
    bool is_int = true;
    long long i = 0;
    double d = 0.0;

    static Num integer(long long v) { return Num{true, v, 0.0}; }
    static Num real(double v) { return Num{false, 0, v}; }

    // The value as a real, as the host converts an integer meeting a real.
    // Beyond 2**53 that conversion rounds, and mixed comparisons would no
    // longer be exact: leave those to the host.
    double as_real() const;
};

Num operator+(Num a, Num b);
Num operator-(Num a, Num b);
Num operator*(Num a, Num b);
Num operator/(Num a, Num b);  // true division
bool less(Num a, Num b);

inline Num lit(Num, long long v) { return Num::integer(v); }

// The host's round(x, ndigits) of a real: the exact stored value rounded to
// ndigits decimals, exact ties to the even digit.
double round_decimal(double x, int ndigits);

}  // namespace orvane::fees
