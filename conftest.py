# Shared fixtures live in testing/; every test folder can use them.
pytest_plugins = ["testing.fixtures", "testing.node_fixtures", "testing.daemon_fixtures", "testing.storage_fixtures",
                  "testing.coordinator_fixtures"]
