// Factor cleaning kernels over a table of doubles, column by column: three
// winsorising steps (clip each column to bounds of its own) and four scaling
// steps (make each column unit-free).  Statistics skip NaN, and a NaN stays
// NaN.  The arithmetic follows the data-frame library's: medians as the
// middle value or the mean of the two middle ones, sample standard
// deviation from the mean in two passes, percentiles with linear
// interpolation, ranks averaged over ties.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvane::factor {

// `rows` x `cols` values read at data[i * row_stride + j * col_stride]
// (strides in elements).
struct Input {
    const double* data;
    std::size_t rows, cols;
    std::ptrdiff_t row_stride, col_stride;
    double at(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
};

enum class Step { MedianExtremum, TripleDeviation, FourPoint, Standardize, RangeStandardize, RangeNormalization,
                  PercentageScore };

// The step of a name as `clean_ty` spells it; false for any other name.
bool step_of(std::string_view name, Step& out);

// Runs one step; `out` receives the result column after column (column j
// at out[j * rows]).  No memory is shared between `in` and `out`.
void run_step(Step step, const Input& in, double* out);

// Runs the steps in order; the result lands in `out` (as for run_step),
// `scratch` (same size) holds the results in between.
void run_steps(const std::vector<Step>& steps, const Input& in, double* out, double* scratch);

// The 25th and 75th percentiles of all values taken together; NaN when any
// value is NaN or there is none.
void pooled_quartiles(const Input& in, double& q1, double& q3);

}  // namespace orvane::factor
