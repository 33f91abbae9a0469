"""One module per service of the protocol. A module names its service (SERVICE) and may give:
- DEFAULTS: {call name: function(calls.Call)}, what an unscripted call gets (a unary function
  returns the response message, a streaming one yields messages; either may raise
  calls.Refused with a status);
- setup(protocol, grpc_port): called once at start;
- reset(): called by "/_sim/clear" with state.LOCK held;
- control(method, path, doc): its control requests under "/_sim/<module name>/", answering
  (status, JSON value) or None for a path it does not know.
"""
from farlight_sim.services import (admin_bucket, admin_collection, admin_query, admin_search, analytics, kv,
                                   query, routing, search, view)

MODULES = {m.__name__.rsplit(".", 1)[1]: m
           for m in (routing, kv, query, search, analytics, view, admin_bucket, admin_collection, admin_query,
                     admin_search)}


def setup(protocol, grpc_port):
    """The defaults of every call, {path: function}; every module's service must exist."""
    defaults = {}
    for m in MODULES.values():
        if m.SERVICE not in protocol.services:
            raise RuntimeError(f"service {m.SERVICE} is not in the .proto tree")
        for name, fn in m.DEFAULTS.items():
            defaults[f"/{m.SERVICE}/{name}"] = fn
        if hasattr(m, "setup"):
            m.setup(protocol, grpc_port)
    return defaults


def reset():
    for m in MODULES.values():
        if hasattr(m, "reset"):
            m.reset()


def control(area, method, path, doc):
    m = MODULES.get(area)
    if m is None or not hasattr(m, "control"):
        return None
    return m.control(method, path, doc)
