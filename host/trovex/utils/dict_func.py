"""Stand-in for the engine's `trovex.utils.dict_func`."""


def deep_update(from_dict, to_dict):
    """Merges `from_dict` into `to_dict` in place, nested maps key by key."""
    for key, value in from_dict.items():
        if isinstance(value, dict) and isinstance(to_dict.get(key), dict):
            deep_update(value, to_dict[key])
        else:
            to_dict[key] = value
    return to_dict
