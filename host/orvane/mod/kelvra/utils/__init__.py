"""Stand-in package of the host; joins the built modules of the same path."""
import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)
