"""STAT (0x10): the node streams one statistics group (the request's key; "" the default group)
as one response per statistic, key and value as text, under the request's opaque, and ends it with
a response of empty key and empty value. An unknown group answers 0x01 (key not found) alone.

Settings (per node, "/_sim/kv/set"):
- "stats": {group: [[key, value], ...]}: the groups and their statistics in order (a key may
  repeat); default {"": [["pid", "1"], ["curr_connections", "1"]]};
- "stats_script": {"stall": true} sends only the first statistic and nothing after it (the client
  waits until its connection fails or its deadline passes); {"error_after": n, "error_status": s}
  sends n statistics, then status s (default 0x84, internal error) with no key and value.
"""
from . import dispatch, framing, settings

STAT = 0x10
KEY_NOT_FOUND, INTERNAL_ERROR = 0x01, 0x84


def _check(doc):
    groups = doc.get("stats", {})
    if not isinstance(groups, dict) or any(
            not isinstance(v, list) or any(not isinstance(p, list) or len(p) != 2 or
                                           not all(isinstance(x, str) for x in p) for p in v)
            for v in groups.values()):
        return "\"stats\" is {group: [[key, value], ...]} of texts"
    script = doc.get("stats_script", {})
    if not isinstance(script, dict) or set(script) - {"stall", "error_after", "error_status"}:
        return "\"stats_script\" has \"stall\", \"error_after\" and \"error_status\""
    return None


SETTINGS = settings.PerNode({"stats": {"": [["pid", "1"], ["curr_connections", "1"]]}, "stats_script": {}}, _check)


@dispatch.handles(STAT)
def stat(conn, packet):
    with settings.LOCK:
        groups = SETTINGS.get(conn.node, "stats")
        script = dict(SETTINGS.get(conn.node, "stats_script"))
        group = groups.get(packet.key.decode("utf-8", "replace"))
    if group is None:
        return dispatch.Reply(KEY_NOT_FOUND)
    out = [dispatch.Reply(key=k.encode(), value=v.encode()) for k, v in group]
    if script.get("stall"):
        return out[:1]
    if script.get("error_after") is not None:
        return out[:int(script["error_after"])] + [dispatch.Reply(int(script.get("error_status", INTERNAL_ERROR)))]
    return out + [dispatch.Reply(framing.SUCCESS)]
