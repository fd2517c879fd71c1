"""Stand-in for the package's portfolio measures of paper accounts."""


class PortfolioMeasureSTOCK(object):
    """The measure of a stock paper account."""
