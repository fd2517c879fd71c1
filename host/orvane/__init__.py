"""Stand-in for the host package root: its __init__ and __version__.

The built extension modules are installed elsewhere (site-packages or the
development build folder); extend_path joins them to this package.
"""
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)

__version__ = "3.2.1"
