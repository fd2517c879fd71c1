"""Stand-in for the engine's `trovex.events`: the event types `EVENT`, the
event object and the event bus of a run."""
from enum import Enum


class EVENT(Enum):
    """Event types published on the engine's event bus."""

    POST_SYSTEM_INIT = "post_system_init"
    PRE_STRATEGY_RUN = "pre_strategy_run"
    POST_USER_INIT = "post_user_init"
    PRE_BEFORE_TRADING = "pre_before_trading"
    TRADE = "trade"
    POST_SETTLEMENT = "post_settlement"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    ORDER_PENDING_CANCEL = "order_pending_cancel"
    ORDER_CANCELLATION_PASS = "order_cancellation_pass"
    ORDER_CANCELLATION_REJECT = "order_cancellation_reject"
    ORDER_UNSOLICITED_UPDATE = "order_unsolicited_update"


class Event(object):
    """One published event: its type and the fields it carries (`order`,
    `trade`, ...) as attributes."""

    def __init__(self, event_type, **kwargs):
        self.event_type = event_type
        self.__dict__.update(kwargs)


class EventBus(object):
    """Keeps the listeners of each event type in the order they were added
    and calls them in that order when an event of that type is published.
    An error raised by a listener reaches the publisher."""

    def __init__(self):
        self._listeners = {}

    def add_listener(self, event_type, listener):
        self._listeners.setdefault(event_type, []).append(listener)

    def listeners(self, event_type):
        return list(self._listeners.get(event_type, ()))

    def publish_event(self, event):
        for listener in self.listeners(event.event_type):
            listener(event)
