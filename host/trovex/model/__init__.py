"""Stand-in for the engine's model package `trovex.model`."""
