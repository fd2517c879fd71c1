import inspect

import numpy as np
import pandas as pd
import pytest

import research_reference as ref

STEPS = list(ref.STEPS)


@pytest.fixture(scope="module")
def fs():
    from orvane.mod.kelvra.utils import factor_scrub

    return factor_scrub


def step(fs, name):
    return getattr(fs, "_" + name)


def col(values):
    return pd.DataFrame({"a": np.array(values, dtype=float)})


def test_help_texts_and_signatures(fs):
    assert fs.factor_clean.__doc__ == "df数据清理，clean_ty清洗方式\n    "
    assert str(inspect.signature(fs.factor_clean)) == "(df, clean_ty)"
    docs = {"median_extremum": "去极值:中位数法", "triple_deviation": "去极值：3倍标准差法",
            "four_point": "去极值：四分位法", "standardize": "因子无量纲化处理:标准化法",
            "range_standardize": "因子无量纲化处理：极差标准化法",
            "range_normalization": "因子无量纲化处理：极差正规化法",
            "percentage_score": "因子无量纲化处理：百分比打分法"}
    for name, doc in docs.items():
        assert step(fs, name).__doc__ == doc + "\n    "
    # Newer hosts qualify a builtin's name with its module.
    with pytest.raises(TypeError, match=r"^(\S+\.)?_standardize\(\) takes no keyword arguments$"):
        fs._standardize(df=col([1, 2]))
    with pytest.raises(TypeError, match=r"^(\S+\.)?_four_point\(\) takes exactly one argument \(2 given\)$"):
        fs._four_point(col([1, 2]), 1)
    with pytest.raises(TypeError, match=r"^factor_clean\(\) missing 1 required positional argument: 'clean_ty'$"):
        fs.factor_clean(col([1, 2]))


@pytest.mark.parametrize("name, values, expected", [
    ("median_extremum", [1, 2, 3, 4, 100], [1, 2, 3, 4, 8.2]),
    ("median_extremum", [5, 5, 5, 9], [5, 5, 5, 5]),
    ("triple_deviation", [0] * 11 + [12], [0] * 11 + [1 + 3 * np.sqrt(12)]),
    ("triple_deviation", [7, np.nan], [7, np.nan]),
    ("four_point", [1, 2, 3, 4, 5, 6, 7, 8, 100], [1, 2, 3, 4, 5, 6, 7, 8, 10]),
    ("four_point", [1, np.nan, 1000], [1, np.nan, 1000]),
    ("standardize", [1, 2, 3], [-1, 0, 1]),
    ("standardize", [2, 2, 2], [np.nan] * 3),
    ("standardize", [4, np.nan], [np.nan, np.nan]),
    ("range_standardize", [1, 2, 3], [-0.5, 0, 0.5]),
    ("range_normalization", [1, 2, 3], [0, 0.5, 1]),
    ("range_normalization", [3, 3], [np.nan, np.nan]),
    ("range_normalization", [1, 1, 2, np.nan], [0, 0, 1, np.nan]),
    ("percentage_score", [10, 20, 20, np.nan], [1 / 3, 2.5 / 3, 2.5 / 3, np.nan]),
])
def test_single_column_cases(fs, name, values, expected):
    out = step(fs, name)(col(values))
    np.testing.assert_allclose(out["a"].to_numpy(), expected, rtol=0, atol=1e-12)


def test_four_point_pools_quartiles_over_all_columns(fs):
    df = pd.DataFrame({"a": [1.0, 2, 3, 4], "b": [100.0, 200, 300, 400]}, index=list("wxyz"))
    out = fs._four_point(df)
    assert list(out["a"]) == [3.125, 3.125, 3.125, 4] and list(out["b"]) == [100, 187.5, 187.5, 187.5]
    assert list(out.index) == list("wxyz") and df["a"].tolist() == [1, 2, 3, 4]


def random_frame(rows, cols, seed, nan=0.02, ties=False):
    rng = np.random.default_rng(seed)
    data = rng.standard_t(3, size=(rows, cols)) * rng.uniform(0.5, 50, cols)
    if ties:
        data = np.round(data)
    data[rng.random((rows, cols)) < nan] = np.nan
    return pd.DataFrame(data, index=["s%d" % i for i in range(rows)], columns=["f%d" % j for j in range(cols)])


@pytest.mark.parametrize("name", STEPS)
@pytest.mark.parametrize("shape, ties", [((301, 7), False), ((40, 3), True), ((1, 2), False), ((2, 1), True)])
def test_steps_match_the_pandas_reference(fs, name, shape, ties):
    df = random_frame(*shape, seed=hash((name, shape)) % 1000, ties=ties)
    pd.testing.assert_frame_equal(step(fs, name)(df), ref.STEPS[name](df), check_exact=False, rtol=0, atol=1e-12)


def test_pipeline_matches_reference_and_keeps_nan(fs):
    df = random_frame(500, 30, seed=3, nan=0.05)
    chain = "median_extremum-triple_deviation-standardize-percentage_score"
    out = fs.factor_clean(df, chain)
    pd.testing.assert_frame_equal(out, ref.factor_clean(df, chain), check_exact=False, rtol=0, atol=1e-12)
    assert (out.isna() == df.isna()).all().all()


def test_column_order_and_untouched_input(fs):
    df = pd.DataFrame({"f1": [1.0, 2, 3], "code": ["a", "b", "c"], "f2": [3.0, 5, 4], "n": [1, 2, 3]})
    before = df.copy()
    out = fs.factor_clean(df, "standardize")
    assert list(out.columns) == ["code", "n", "f1", "f2"]
    assert list(out["code"]) == ["a", "b", "c"] and list(out["f1"]) == [-1, 0, 1]
    pd.testing.assert_frame_equal(df, before)
    assert fs.factor_clean(df, "") is df and fs.factor_clean(df, None) is df


def test_step_order_and_repeats(fs):
    df = col([1, 2, 3, 4, 100])
    once = fs.factor_clean(df, "median_extremum-standardize")
    pd.testing.assert_frame_equal(once, ref.standardize(ref.median_extremum(df)))
    twice = fs.factor_clean(df, "percentage_score-percentage_score")
    assert list(twice["a"]) == list(ref.percentage_score(ref.percentage_score(df))["a"])


@pytest.mark.parametrize("clean_ty", ["standardise", "standardize-", "-standardize", "Standardize", " standardize",
                                      "_doc__", "_median_extremum", "standardize--four_point"])
def test_unknown_step_names(fs, clean_ty):
    for df in (col([1, 2]), col([])):
        with pytest.raises(AttributeError):
            fs.factor_clean(df, clean_ty)


def test_bad_arguments(fs):
    with pytest.raises(AttributeError):
        fs.factor_clean(col([1]), 5)
    with pytest.raises(TypeError):
        fs.factor_clean(col([1]))


def test_repeated_row_labels_keep_rows_and_order(fs):
    df = pd.DataFrame({"code": ["x", "y", "z"], "v": [3.0, 1.0, 2.0]}, index=["a", "a", "b"])
    out = fs.factor_clean(df, "percentage_score")
    assert list(out.index) == ["a", "a", "b"] and list(out["code"]) == ["x", "y", "z"]
    assert list(out["v"]) == [1, 1 / 3, 2 / 3]


@pytest.mark.parametrize("clean_ty", ["median_extremum", "four_point-standardize", "triple_deviation"])
def test_frame_without_rows_comes_back(fs, clean_ty):
    df = pd.DataFrame({"f": pd.Series([], dtype=float), "code": pd.Series([], dtype=object)})
    assert fs.factor_clean(df, clean_ty) is df


def test_steps_on_frames_without_values(fs):
    empty = pd.DataFrame({"f": pd.Series([], dtype=float)})
    for name in STEPS:
        out = step(fs, name)(empty)
        assert out.shape == (0, 1) and list(out.columns) == ["f"]
    no_cols = pd.DataFrame(index=[1, 2])
    assert step(fs, "four_point")(no_cols).shape == (2, 0)


def test_steps_looked_up_at_call_time(fs, monkeypatch):
    monkeypatch.setattr(fs, "_standardize", lambda df: df * 0 + 7)
    assert list(fs.factor_clean(col([1, 2]), "standardize")["a"]) == [7, 7]
