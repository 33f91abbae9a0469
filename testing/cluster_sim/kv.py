"""The key-value service's control paths "/_sim/kv/..." (testing/kv_sim, started with --kv). The
area serves no REST path of its own."""
from kv_sim import control as kv_control


def handle(req):
    return None


def control(method, path, doc):
    return kv_control.handle(method, path, doc)


def reset():
    """Called with state.LOCK held."""
    kv_control.reset()
