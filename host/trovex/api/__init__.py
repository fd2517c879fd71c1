"""Stand-in for the engine's `trovex.api` package."""
