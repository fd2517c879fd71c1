/*
 * Carries out arithmetic on Num: add, subtract and multiply keep two integers exact and check for
 * overflow, while a pair with a real goes through as_real to doubles. Fallback leaves by
 * exception, so no partial result reaches the caller.
 */
#include "num.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvane::fees {

namespace {
// Up to this size each integer has an exact double; 2**53 + 1 has none.
constexpr long long kExactReal = 1LL << 53;

Num mixed(Num a, Num b, double (*op)(double, double)) { return Num::real(op(a.as_real(), b.as_real())); }
}  // namespace

double Num::as_real() const {
    if (!is_int) return d;
    if (i > kExactReal || i < -kExactReal) throw Fallback{};
    return static_cast<double>(i);
}

Num operator+(Num a, Num b) {
    if (a.is_int && b.is_int) {
        long long r;
        if (__builtin_add_overflow(a.i, b.i, &r)) throw Fallback{};
        return Num::integer(r);
    }
    return mixed(a, b, [](double x, double y) { return x + y; });
}

Num operator-(Num a, Num b) {
    if (a.is_int && b.is_int) {
        long long r;
        if (__builtin_sub_overflow(a.i, b.i, &r)) throw Fallback{};
        return Num::integer(r);
    }
    return mixed(a, b, [](double x, double y) { return x - y; });
}

Num operator*(Num a, Num b) {
    if (a.is_int && b.is_int) {
        long long r;
        if (__builtin_mul_overflow(a.i, b.i, &r)) throw Fallback{};
        return Num::integer(r);
    }
    return mixed(a, b, [](double x, double y) { return x * y; });
}

// Two integers are divided as reals too, so 7 / 2 gives 3.5, and integers beyond 2**53 fall back
// even here.
Num operator/(Num a, Num b) {
    const double y = b.as_real();
    if (y == 0.0) throw Fallback{};  // the host raises its division error
    return Num::real(a.as_real() / y);
}

bool less(Num a, Num b) {
    if (a.is_int && b.is_int) return a.i < b.i;
    return a.as_real() < b.as_real();
}

// 2.675 to two decimals gives 2.67, because the stored double lies just below 2.675. Whole and
// non-finite values return unchanged, which also keeps very long numbers out of buf.
double round_decimal(double x, int ndigits) {
    if (!std::isfinite(x) || std::floor(x) == x) return x;
    // printf rounds the exact binary value, ties to even, as the host does.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
}

}  // namespace orvane::fees
