"""Wrong calls of the run-log functions get the host's TypeError words."""
import pytest


@pytest.mark.parametrize("call, words", [
    (lambda r, a, h: r.logtime_support(), "logtime_support() missing 1 required positional argument: 'dt_field'"),
    (lambda r, a, h: r.logtime_support("x")(), "decorator() missing 1 required positional argument: 'func'"),
    (lambda r, a, h: r.LogEncoder().default(1, 2), "default() takes 2 positional arguments but 3 were given"),
    (lambda r, a, h: a.export_as_api(func=1, other=2), "export_as_api() got an unexpected keyword argument 'other'"),
    (lambda r, a, h: a.resume_mode_noeffect(), "resume_mode_noeffect() missing 1 required positional argument: 'func'"),
    (lambda r, a, h: h.EventFunc.register()(), "_wrapper() missing 1 required positional argument: 'func'"),
    (lambda r, a, h: h.EventFunc.register(x=1), "register() got an unexpected keyword argument 'x'"),
    (lambda r, a, h: h.EventFunc.register("a", "b"), "register() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda r, a, h: h.EventFunc.register(cls=1), "register() got multiple values for argument 'cls'"),
])
def test_wrong_calls_get_the_hosts_words(recorder, api, call, words):
    from orvane.mod.kelvra import event_hooks

    with pytest.raises(TypeError) as info:
        call(recorder, api, event_hooks)
    assert str(info.value) == words
