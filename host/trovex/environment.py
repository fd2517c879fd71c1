"""Stand-in for the engine's run environment `trovex.environment`."""
import operator

from trovex.events import EventBus


class Environment(object):
    """The current run: built once per run, reachable as the class attribute
    `_env` (None outside a run) and through `get_instance`. Holds the run
    configuration `config` (sections `base` and `extra`, see
    trovex.utils.attr_dict), the event bus, the current times
    `calendar_dt`/`trading_dt`, the loaded user strategy, and the run's
    `data_proxy` (trovex.data_proxy) and `broker` (trovex.broker), which a
    run sets. `record_dict` starts unset, as in the engine. A run also sets
    its `price_board` (trovex.price_board) and its backtest `data_source`."""

    _env = None

    def __init__(self, config):
        Environment._env = self
        self.config = config
        self.event_bus = EventBus()
        self.calendar_dt = None
        self.trading_dt = None
        self.user_strategy = None
        self.data_proxy = None
        self.broker = None
        self.price_board = None
        self.data_source = None
        self.portfolio = None
        self.persist_provider = None
        self.bar_dict = None

    # Asked on every use by the models: a C-level attribute read of the
    # class, as cheap as the stand-in can make it.
    get_instance = classmethod(operator.attrgetter("_env"))

    @classmethod
    def del_instance(cls):
        """Drops the current environment (there is none afterwards)."""
        Environment._env = None

    def set_persist_provider(self, provider):
        """The run's state is stored and restored through `provider`."""
        self.persist_provider = provider

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict

    def get_instrument(self, order_book_id):
        """The instrument record of an order book id, through the data
        proxy (None for an id it does not know)."""
        return self.data_proxy.instruments(order_book_id)

    def get_user_strategy(self):
        """The loaded user strategy: `scope` maps its global names,
        `user_context` is its context."""
        return self.user_strategy
