import os

# Under pytest-xdist each worker gets its share of the cores. Left alone, torch's
# and the modules' thread pools would each take the whole machine in every worker
# and spin against one another. Set before torch loads: OpenMP reads it once.
_workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "0"))
if _workers > 1 and "OMP_NUM_THREADS" not in os.environ:
    os.environ["OMP_NUM_THREADS"] = str(max(1, len(os.sched_getaffinity(0)) // _workers))

# Shared fixtures live in testing/; every test folder can use them.
pytest_plugins = ["testing.fixtures", "testing.node_fixtures", "testing.daemon_fixtures", "testing.storage_fixtures",
                  "testing.coordinator_fixtures"]
