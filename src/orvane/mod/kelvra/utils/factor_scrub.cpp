// core: factor
// Factor cleaning of data frames: `factor_clean` runs named steps over the
// floating-point columns of a frame and puts the other columns back in
// front.  Each step is a module function over a frame; the arithmetic is in
// the factor core and runs without the GIL.
#include "fast_method.hpp"
#include "host_def.hpp"
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "truth.hpp"

#include <pybind11/numpy.h>

#include <factor/clean.hpp>

namespace py = pybind11;
namespace ob = orvane::bind;
namespace fc = orvane::factor;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.utils.factor_scrub";

ob::ModuleGlobals global;

// The module's own step functions; a step name whose module attribute is
// still one of them runs in the core together with its neighbours.
PyObject* g_native[7] = {};

// A new frame with the same row labels and columns holding the result of
// the steps run one after the other.
py::object run(const std::vector<fc::Step>& steps, py::object df) {
    py::object values = df.attr("to_numpy")("dtype"_a = "float64");
    auto in = py::array_t<double, 0>::ensure(values);
    if (!in || in.ndim() != 2) ob::raise(PyExc_ValueError, "a two-dimensional table of numbers is expected");
    const auto rows = in.shape(0), cols = in.shape(1);
    py::array_t<double> out({cols, rows});
    py::array_t<double> scratch(steps.size() > 1 ? std::vector<py::ssize_t>{cols, rows} : std::vector<py::ssize_t>{0});
    const py::ssize_t item = sizeof(double);
    const fc::Input input{in.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                          in.strides(0) / item, in.strides(1) / item};
    double* dest = out.mutable_data();
    double* between = scratch.mutable_data();
    {
        py::gil_scoped_release unlocked;
        fc::run_steps(steps, input, dest, between);
    }
    return global("pd").attr("DataFrame")(out.attr("T"), "index"_a = df.attr("index"), "columns"_a = df.attr("columns"));
}

py::object factor_clean(py::object df, py::object clean_ty) {
    if (!ob::truthy(clean_ty)) return df;
    py::object algos = clean_ty.attr("split")("-");
    py::list float_type;
    float_type.append(py::module_::import("builtins").attr("float"));
    py::object unfloat_df = df.attr("select_dtypes")("exclude"_a = float_type);
    py::object work = df.attr("select_dtypes")("include"_a = float_type);
    // A frame without rows has nothing to clean and comes back as it is
    // (its step names are still checked).
    const bool no_rows = py::len(df.attr("index")) == 0;
    std::vector<fc::Step> pending;
    auto flush = [&] {
        if (!pending.empty() && !no_rows) work = run(pending, work);
        pending.clear();
    };
    for (py::handle algo : algos) {
        const std::string name = py::str(algo);
        const std::string func = "_" + name;
        fc::Step step;
        if (!fc::step_of(name, step))
            ob::raise(PyExc_AttributeError, "module '" + std::string(kModule) + "' has no attribute '" + func + "'");
        py::object fn = global.module().attr(func.c_str());
        if (fn.ptr() == g_native[static_cast<int>(step)]) {
            pending.push_back(step);
            continue;
        }
        flush();
        if (!no_rows) work = fn(work);
    }
    flush();
    if (no_rows) return df;
    if (py::len(unfloat_df.attr("columns")) == 0) return work;
    // Side by side by position (both parts have the frame's rows in its
    // order), so repeated row labels keep the frame's row count and order.
    py::list parts;
    parts.append(unfloat_df);
    parts.append(work);
    return global("pd").attr("concat")(parts, "axis"_a = 1);
}

// A step takes exactly one positional argument: METH_O gives the host's
// words for any other call.
template <fc::Step S>
PyObject* step_c(PyObject*, PyObject* df) {
    return ob::guarded([&] { return run({S}, ob::borrow(df)); });
}

template <fc::Step S>
void def_step(py::module_& m, const char* name, const char* doc) {
    // Kept for the process, as the functions are.
    static PyMethodDef def{name, step_c<S>, METH_O, doc};
    py::object fn = ob::own(PyCFunction_NewEx(&def, m.ptr(), py::object(m.attr("__name__")).ptr()));
    m.attr(name) = fn;
    g_native[static_cast<int>(S)] = fn.release().ptr();
}

}  // namespace

ORVANE_MODULE(factor_scrub, m) {
    py::options options;
    options.disable_function_signatures();
    global.bind(m);
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    def_step<fc::Step::MedianExtremum>(m, "_median_extremum", "_median_extremum($module, df, /)\n--\n\n去极值:中位数法\n    ");
    def_step<fc::Step::TripleDeviation>(m, "_triple_deviation", "_triple_deviation($module, df, /)\n--\n\n去极值：3倍标准差法\n    ");
    def_step<fc::Step::FourPoint>(m, "_four_point", "_four_point($module, df, /)\n--\n\n去极值：四分位法\n    ");
    def_step<fc::Step::Standardize>(m, "_standardize", "_standardize($module, df, /)\n--\n\n因子无量纲化处理:标准化法\n    ");
    def_step<fc::Step::RangeStandardize>(m, "_range_standardize", "_range_standardize($module, df, /)\n--\n\n因子无量纲化处理：极差标准化法\n    ");
    def_step<fc::Step::RangeNormalization>(m, "_range_normalization", "_range_normalization($module, df, /)\n--\n\n因子无量纲化处理：极差正规化法\n    ");
    def_step<fc::Step::PercentageScore>(m, "_percentage_score", "_percentage_score($module, df, /)\n--\n\n因子无量纲化处理：百分比打分法\n    ");
    ob::def_host(m, "factor_clean", {ob::Param{"df", {}}, ob::Param{"clean_ty", {}}}, factor_clean,
                 "df数据清理，clean_ty清洗方式\n    ");
}
