"""Stand-in for the package's message translation `orvane.mod.stock.utils.i18n`:
the texts are shown as they are written."""


def gettext(message):
    return message
