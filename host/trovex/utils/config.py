"""Stand-in for the engine's `trovex.utils.config`: `parse_config` turns a
nested run-configuration map into the engine's configuration object (an
AttrDict over new maps; the leaf values are the caller's own objects).
Every call is kept in `calls` as (map, keywords) for tests."""
from trovex.utils.attr_dict import AttrDict

calls = []


def parse_config(config_args, **kwargs):
    calls.append((config_args, kwargs))
    config = AttrDict(config_args)
    config.setdefault("base", AttrDict())
    config.setdefault("extra", AttrDict())
    config.setdefault("mod", AttrDict())
    # The engine keeps the strategy text beside the run settings.
    if "source_code" in kwargs:
        config.base["source_code"] = kwargs["source_code"]
    return config
