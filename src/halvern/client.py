"""Node client stand-in (placeholder until the real stand-in lands)."""
class OrvekRPCClient:  # noqa: D101
    def __init__(self, rpc_url):
        self.rpc_url = rpc_url
class Task: pass
class TrainerInfo: pass
class MomentumInfo: pass
