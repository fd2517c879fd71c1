"""Stand-in for the engine's `trovex.utils` package."""
