/*
 * Decides by name which globals an unpickler may resolve, and lifts the byte string out of a
 * simply shaped envelope without running an unpickler. Two predicates serve the two layers: one
 * looks a pair up in a table of exact names, with a separate rule for one module, and the other
 * admits just what spells a byte string. The envelope parser reads the layout by hand and yields a
 * view into its input, or nullopt when the layout does not match. No mutable state is kept, so the
 * functions can be called in any order.
 */
#include "kv/pickle_policy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <utility>

namespace orvane::kv {

namespace {

using Name = std::pair<std::string_view, std::string_view>;

// Sorted by module, then name (checked by binary search).
constexpr Name kAllowed[] = {
    {"__builtin__", "bytearray"},
    // Protocol 2 writes an empty byte string as bytes(); the scan refuses a
    // byte string given by its size.
    {"__builtin__", "bytes"},
    {"__builtin__", "complex"},
    {"__builtin__", "frozenset"},
    // getattr as a zoneinfo zone names its unpickler; the reader hands out a
    // stand-in that gives that one attribute and refuses any other.
    {"__builtin__", "getattr"},
    {"__builtin__", "set"},
    {"__builtin__", "slice"},
    // Protocol 2 writes byte strings as _codecs.encode(text, "latin1").
    {"_codecs", "encode"},
    {"builtins", "bytearray"},
    {"builtins", "bytes"},
    {"builtins", "complex"},
    {"builtins", "frozenset"},
    {"builtins", "getattr"},
    {"builtins", "set"},
    {"builtins", "slice"},
    {"collections", "OrderedDict"},
    {"datetime", "date"},
    {"datetime", "datetime"},
    {"datetime", "time"},
    {"datetime", "timedelta"},
    {"datetime", "timezone"},
    {"decimal", "Decimal"},
    {"numpy", "dtype"},
    {"numpy", "ndarray"},
    // NumPy 2 names its internals numpy._core.
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    {"numpy.ma", "MaskedArray"},
    {"numpy.ma.core", "MaskedArray"},
    {"numpy.ma.core", "_mareconstruct"},
    // pandas 3 names its public classes by their public paths.
    {"pandas", "BooleanDtype"},
    {"pandas", "Categorical"},
    {"pandas", "CategoricalDtype"},
    {"pandas", "CategoricalIndex"},
    {"pandas", "DataFrame"},
    {"pandas", "DatetimeIndex"},
    {"pandas", "DatetimeTZDtype"},
    {"pandas", "Float32Dtype"},
    {"pandas", "Float64Dtype"},
    {"pandas", "Index"},
    {"pandas", "Int16Dtype"},
    {"pandas", "Int32Dtype"},
    {"pandas", "Int64Dtype"},
    {"pandas", "Int8Dtype"},
    {"pandas", "Interval"},
    {"pandas", "IntervalDtype"},
    {"pandas", "IntervalIndex"},
    {"pandas", "MultiIndex"},
    {"pandas", "NA"},
    {"pandas", "Period"},
    {"pandas", "PeriodDtype"},
    {"pandas", "PeriodIndex"},
    {"pandas", "RangeIndex"},
    {"pandas", "Series"},
    {"pandas", "SparseDtype"},
    {"pandas", "StringDtype"},
    {"pandas", "TimedeltaIndex"},
    {"pandas", "UInt16Dtype"},
    {"pandas", "UInt32Dtype"},
    {"pandas", "UInt64Dtype"},
    {"pandas", "UInt8Dtype"},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    {"pandas._libs.internals", "_unpickle_block"},
    {"pandas._libs.interval", "Interval"},
    {"pandas._libs.interval", "__pyx_unpickle_IntervalMixin"},
    {"pandas._libs.missing", "NA"},
    {"pandas._libs.sparse", "BlockIndex"},
    {"pandas._libs.sparse", "IntIndex"},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle"},
    {"pandas._libs.tslibs.nattype", "_nat_unpickle"},
    {"pandas._libs.tslibs.period", "Period"},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas.api.typing", "FrozenList"},
    {"pandas.arrays", "ArrowStringArray"},
    {"pandas.arrays", "BooleanArray"},
    {"pandas.arrays", "DatetimeArray"},
    {"pandas.arrays", "FloatingArray"},
    {"pandas.arrays", "IntegerArray"},
    {"pandas.arrays", "IntervalArray"},
    {"pandas.arrays", "PeriodArray"},
    {"pandas.arrays", "SparseArray"},
    {"pandas.arrays", "StringArray"},
    {"pandas.arrays", "TimedeltaArray"},
    {"pandas.core.arrays.boolean", "BooleanArray"},
    {"pandas.core.arrays.boolean", "BooleanDtype"},
    {"pandas.core.arrays.categorical", "Categorical"},
    {"pandas.core.arrays.datetimes", "DatetimeArray"},
    {"pandas.core.arrays.floating", "Float32Dtype"},
    {"pandas.core.arrays.floating", "Float64Dtype"},
    {"pandas.core.arrays.floating", "FloatingArray"},
    {"pandas.core.arrays.integer", "Int16Dtype"},
    {"pandas.core.arrays.integer", "Int32Dtype"},
    {"pandas.core.arrays.integer", "Int64Dtype"},
    {"pandas.core.arrays.integer", "Int8Dtype"},
    {"pandas.core.arrays.integer", "IntegerArray"},
    {"pandas.core.arrays.integer", "UInt16Dtype"},
    {"pandas.core.arrays.integer", "UInt32Dtype"},
    {"pandas.core.arrays.integer", "UInt64Dtype"},
    {"pandas.core.arrays.integer", "UInt8Dtype"},
    {"pandas.core.arrays.interval", "IntervalArray"},
    {"pandas.core.arrays.period", "PeriodArray"},
    {"pandas.core.arrays.sparse.array", "SparseArray"},
    {"pandas.core.arrays.sparse.dtype", "SparseDtype"},
    {"pandas.core.arrays.string_", "StringArray"},
    {"pandas.core.arrays.string_", "StringDtype"},
    {"pandas.core.arrays.timedeltas", "TimedeltaArray"},
    {"pandas.core.dtypes.dtypes", "CategoricalDtype"},
    {"pandas.core.dtypes.dtypes", "DatetimeTZDtype"},
    {"pandas.core.dtypes.dtypes", "IntervalDtype"},
    {"pandas.core.dtypes.dtypes", "PeriodDtype"},
    {"pandas.core.dtypes.dtypes", "SparseDtype"},
    {"pandas.core.frame", "DataFrame"},
    {"pandas.core.indexes.base", "Index"},
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.category", "CategoricalIndex"},
    {"pandas.core.indexes.datetimes", "DatetimeIndex"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    {"pandas.core.indexes.frozen", "FrozenList"},
    {"pandas.core.indexes.interval", "IntervalIndex"},
    {"pandas.core.indexes.interval", "_new_IntervalIndex"},
    {"pandas.core.indexes.multi", "MultiIndex"},
    {"pandas.core.indexes.period", "PeriodIndex"},
    {"pandas.core.indexes.range", "RangeIndex"},
    {"pandas.core.indexes.timedeltas", "TimedeltaIndex"},
    {"pandas.core.indexes.timedeltas", "_new_TimedeltaIndex"},
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas.core.internals.managers", "SingleBlockManager"},
    {"pandas.core.series", "Series"},
    // pandas 3 keeps text in Arrow arrays. The array rebuild trusts its
    // buffers, so the reader hands out a stand-in that checks them.
    {"pyarrow.lib", "_restore_array"},
    {"pyarrow.lib", "py_buffer"},
    {"pyarrow.lib", "type_for_alias"},
    // Time zones of zone-aware time stamps; pytz and zoneinfo refuse zone
    // names that step outside their zone folders.
    {"pytz", "_UTC"},
    {"pytz", "_p"},
    {"zoneinfo", "ZoneInfo"},
};

}  // namespace

// The offsets module is settled first and never reaches the table, so an entry for it in kAllowed
// would have no effect. There "MonthEnd" passes, "to_offset" fails on its first letter, and an
// empty name fails before name[0] is read. The cast is needed because std::isupper is undefined
// for negative char values. For other modules the pair must match an entry exactly, case included:
// ("builtins", "set") passes, ("builtins", "eval") does not.
bool reply_global_allowed(std::string_view module, std::string_view name) {
    // Frequencies of periods and date ranges: the offset classes (capitalised
    // names) of this one module, none of its functions.
    if (module == "pandas._libs.tslibs.offsets")
        return !name.empty() && std::isupper(static_cast<unsigned char>(name[0])) &&
               name.find('.') == std::string_view::npos;
    // Dotted names would reach attributes of the admitted objects.
    if (name.find('.') != std::string_view::npos) return false;
    // The search needs kAllowed in the order std::pair compares: module, then name, by byte value,
    // so capitals come before "_" and "_" before lower-case letters. An entry added out of order
    // still compiles but may not be found, or may hide others.
    return std::binary_search(std::begin(kAllowed), std::end(kAllowed), Name{module, name});
}

// Narrower than the reply table: bytearray, set and getattr pass there but are refused here. Both
// module names are needed because Python 2 calls the module __builtin__ and Python 3 calls it
// builtins.
bool envelope_global_allowed(std::string_view module, std::string_view name) {
    if (module == "_codecs") return name == "encode";
    return (module == "builtins" || module == "__builtin__") && name == "bytes";
}

namespace {

// Pickle's binary lengths put the least significant byte first: 02 01 gives 0x02 | 0x01 << 8 =
// 258. The caller must have checked that `width` bytes exist at `at`, and `width` may be at most 8
// or the shift is undefined. Without the unsigned char cast, a byte of 0x80 or more could
// sign-extend over the higher bytes.
uint64_t little_endian(std::string_view s, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

}  // namespace

// Moves one cursor over header, optional frame, opcode, length, content, optional memo store and
// STOP, giving up at the first mismatch. For 80 03 43 02 68 69 71 00 2e, protocol 3, the cursor
// stands at 2 on 'C', reads length 2 at 3, takes "hi" from 4, skips BINPUT 0 at 6 and finds STOP
// at 8. The result borrows the caller's buffer, which must outlive it.
std::optional<std::string_view> plain_envelope(std::string_view p) {
    size_t at = 0;
    // The size test comes first so that both header bytes can be read. Protocols 0 and 1 write no
    // PROTO opcode and stop here.
    if (p.size() < 2 || static_cast<unsigned char>(p[0]) != 0x80) return std::nullopt;
    unsigned proto = static_cast<unsigned char>(p[1]);
    if (proto < 3 || proto > 5) return std::nullopt;
    at = 2;
    // One opcode byte and an eight-byte length make 9. The frame length is skipped unread, as the
    // checks below bound each read themselves. A frame header cut short is not skipped, so 0x95
    // reaches the switch and yields nullopt.
    if (proto >= 4 && at + 9 <= p.size() && p[at] == '\x95') at += 9;  // FRAME and its length
    if (at >= p.size()) return std::nullopt;
    size_t width;
    switch (static_cast<unsigned char>(p[at])) {
        case 'C': width = 1; break;     // SHORT_BINBYTES
        case 'B': width = 4; break;     // BINBYTES
        case 0x8e: width = 8; break;    // BINBYTES8
        default: return std::nullopt;
    }
    ++at;
    if (at + width > p.size()) return std::nullopt;
    uint64_t len = little_endian(p, at, width);
    at += width;
    // Comparing with what remains avoids computing at + len, which an eight-byte length could
    // wrap. It also guarantees that the casts to size_t below lose nothing.
    if (len > p.size() - at) return std::nullopt;
    std::string_view data = p.substr(at, static_cast<size_t>(len));
    at += static_cast<size_t>(len);
    // At most one memo store is skipped, and its index does not matter because nothing can read it
    // back before STOP. A LONG_BINPUT is not matched, so that form yields nullopt.
    if (at < p.size() && static_cast<unsigned char>(p[at]) == 0x94) ++at;  // MEMOIZE
    else if (at + 1 < p.size() && p[at] == 'q') at += 2;                  // BINPUT n
    // STOP must be the very last byte. When the data ends before it, the size test fails first and
    // p[at] is not read.
    if (at + 1 != p.size() || p[at] != '.') return std::nullopt;          // STOP, nothing after
    return data;
}

}  // namespace orvane::kv
