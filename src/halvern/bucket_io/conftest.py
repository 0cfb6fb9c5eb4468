from testing.hostile_bucket import hostile_bucket  # noqa: F401 (a fixture of the tests here)
