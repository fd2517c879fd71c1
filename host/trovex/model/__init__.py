"""Stand-in for the engine's `trovex.model` package."""
