"""Stand-in for the engine's `trovex.utils.repr`: text form and property map
of a record built from its public properties."""


def properties(inst):
    """Map of the object's public properties (names not starting with "_"),
    read from its class, in name order."""
    cls = type(inst)
    result = {}
    for name in dir(cls):
        if not name.startswith("_") and isinstance(getattr(cls, name, None), property):
            result[name] = getattr(inst, name)
    return result


def property_repr(inst):
    """Text form "Name(prop=value, ...)" of the object's properties."""
    return "%s(%s)" % (
        type(inst).__name__,
        ", ".join("%s=%r" % item for item in properties(inst).items()),
    )
