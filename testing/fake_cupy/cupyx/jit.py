"""Stand-in for cupyx.jit: only its presence is probed."""
