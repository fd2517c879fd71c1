"""A module whose outside name is missing fails to load with the host's own
import error, exactly as the `from ... import ...` statement raises it (not
an attribute error, nor the binder's "initialization failed")."""
import pytest


@pytest.mark.parametrize("module, source, name", [
    ("orvane.mod.stock.position_model.futures_holding", "trovex.const", "DEFAULT_ACCOUNT_TYPE"),
    ("orvane.mod.stock.position_model.futures_holding", "orvane.mod.stock.utils.const", "POSITION_EFFECT"),
    ("orvane.mod.stock.position_model.options_holding", "trovex.const", "DEFAULT_ACCOUNT_TYPE"),
    ("orvane.mod.stock.position_model.options_holding", "orvane.mod.stock.utils.const", "POSITION_EFFECT"),
    ("orvane.mod.stock.trade", "trovex.const", "SIDE"),
    ("orvane.mod.stock.decider.commission", "orvane.mod.stock.utils.const", "POSITION_EFFECT"),
    ("orvane.mod.stock.decider.tax", "trovex.const", "SIDE"),
    ("orvane.mod.kelvra.stream_sink", "trovex.events", "EVENT"),
])
def test_a_missing_outside_name_is_the_hosts_import_error(run_fresh, module, source, name):
    out = run_fresh("""
        import importlib
        source = importlib.import_module(%r)
        delattr(source, %r)
        def error(load):
            try:
                load()
            except Exception as e:
                return type(e), str(e), getattr(e, "name", None), getattr(e, "path", None)
        host = error(lambda: exec("from %s import %s"))
        native = error(lambda: importlib.import_module(%r))
        print(native == host, native[0].__name__, native[1])
    """ % (source, name, source, name, module))
    assert out.stdout.startswith("True ImportError cannot import name '%s' from '%s' (" % (name, source)), out.stdout
