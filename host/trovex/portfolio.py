"""Stand-in for the engine's paper accounts: the portfolio of a run, its
stock account and stock positions, and the paper broker that hands the
portfolio out (`get_portfolio`) and keeps its own state (`set_state_conf`).
States are JSON bytes, the form the disk persist provider stores."""
import json


class StockPosition(object):
    """Holdings of one stock: the plain fields `_quantity`, `_avg_price`,
    `_non_closable`, `_frozen`, `_transaction_cost`; priced at `last_price`
    (the average price until one is set)."""

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._quantity = 0
        self._avg_price = 0.0
        self._non_closable = 0
        self._frozen = 0
        self._transaction_cost = 0
        self.last_price = None

    @property
    def order_book_id(self):
        return self._order_book_id

    @property
    def quantity(self):
        return self._quantity

    @property
    def market_value(self):
        price = self._avg_price if self.last_price is None else self.last_price
        return self._quantity * price

    def output_json(self):
        """Display rows: one while anything is held."""
        if not self._quantity:
            return []
        return [
            {
                "symbol_ty": "CUSTOM",
                "asset_code": self._order_book_id,
                "avg_price": self._avg_price,
                "pos_amount": self._quantity,
                "pos_value": self.market_value,
                "pos_type": "STOCK",
            }
        ]

    def get_state(self):
        return {"quantity": self._quantity, "avg_price": self._avg_price, "frozen": self._frozen,
                "last_price": self.last_price}

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._avg_price = state["avg_price"]
        self._frozen = state["frozen"]
        self.last_price = state["last_price"]


class Positions(dict):
    """Positions of an account by order book id; `get_or_create` makes a
    missing one."""

    def __init__(self, position_cls=StockPosition):
        super(Positions, self).__init__()
        self._position_cls = position_cls

    def get_or_create(self, key):
        if key not in self:
            self[key] = self._position_cls(key)
        return self[key]


class StockAccount(object):
    def __init__(self, total_cash):
        self._total_cash = total_cash
        self._frozen_cash = 0
        self._positions = Positions()

    @property
    def positions(self):
        return self._positions

    @property
    def cash(self):
        return self._total_cash - self._frozen_cash

    @property
    def frozen_cash(self):
        return self._frozen_cash

    @property
    def market_value(self):
        return sum(p.market_value for p in self._positions.values())

    @property
    def total_value(self):
        return self._total_cash + self.market_value

    def get_state(self):
        return {"total_cash": self._total_cash, "frozen_cash": self._frozen_cash,
                "positions": {k: p.get_state() for k, p in self._positions.items()}}

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        self._frozen_cash = state["frozen_cash"]
        self._positions.clear()
        for key, pos_state in state["positions"].items():
            self._positions.get_or_create(key).set_state(pos_state)


class Portfolio(object):
    """Accounts by kind ("STOCK", ...), their sums, and the profit since the
    starting cash."""

    def __init__(self, accounts):
        self._accounts = dict(accounts)
        self._starting_cash = sum(a._total_cash for a in self._accounts.values())

    @property
    def accounts(self):
        return self._accounts

    @property
    def stock_account(self):
        return self._accounts.get("STOCK")

    @property
    def total_value(self):
        return sum(a.total_value for a in self._accounts.values())

    @property
    def available_cash(self):
        return sum(a.cash for a in self._accounts.values())

    @property
    def market_value(self):
        return sum(a.market_value for a in self._accounts.values())

    @property
    def pnl(self):
        return self.total_value - self._starting_cash

    @property
    def positions(self):
        merged = {}
        for account in self._accounts.values():
            merged.update(account.positions)
        return merged

    def get_state(self):
        return json.dumps({"starting_cash": self._starting_cash,
                           "accounts": {k: a.get_state() for k, a in self._accounts.items()}}).encode("utf-8")

    def set_state(self, state):
        data = json.loads(state.decode("utf-8"))
        self._starting_cash = data["starting_cash"]
        for kind, account_state in data["accounts"].items():
            self._accounts.setdefault(kind, StockAccount(0)).set_state(account_state)


class PaperBroker(object):
    """The paper broker a paper mod installs: its portfolio holds one
    account per entry of the configuration's `base.accounts` (kind ->
    starting capital)."""

    def __init__(self, env):
        accounts = env.config["base"].get("accounts", {}) if env.config else {}
        self._portfolio = Portfolio({kind.upper(): StockAccount(cash) for kind, cash in accounts.items()})
        self.state_conf = None

    def get_portfolio(self):
        return self._portfolio

    def get_state_conf(self):
        return json.dumps(self.state_conf).encode("utf-8")

    def set_state_conf(self, state):
        self.state_conf = json.loads(state.decode("utf-8"))
