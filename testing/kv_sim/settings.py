"""Per-node settings of the key-value side, kept by the module that uses them (hello, sasl,
config, ...), changed through "/_sim/kv/set" and restored by a reset.

Everything here, like the rest of the simulator's state, is guarded by cluster_sim's state.LOCK;
CHANGED wraps it and is signalled whenever the record grows, for the control paths that wait.
"""
import copy
import threading

from cluster_sim import state

LOCK = state.LOCK
CHANGED = threading.Condition(LOCK)

# Every PerNode table, so that "set" and "reset" reach each module's settings.
TABLES = []


class PerNode:
    """Named settings with defaults, one copy per node. `check(doc)`, when given, answers the
    error text for values of doc the module cannot use (else None), so that "set" refuses them
    before anything changes."""

    def __init__(self, defaults, check=None):
        self.defaults = defaults
        self.check = check
        self.nodes = []
        TABLES.append(self)

    def resize(self, count):
        self.nodes = [copy.deepcopy(self.defaults) for _ in range(count)]

    def get(self, node, key):
        """Caller holds LOCK."""
        return self.nodes[node][key]

    def apply(self, node, doc):
        """Takes this table's keys out of doc for one node, or every node when node is None.
        Caller holds LOCK."""
        targets = self.nodes if node is None else [self.nodes[node]]
        for key in self.defaults:
            if key in doc:
                for t in targets:
                    t[key] = copy.deepcopy(doc[key])

    def reset(self):
        self.resize(len(self.nodes))


def known_keys():
    return {k for t in TABLES for k in t.defaults}


def problem(doc):
    """The first error text of any table's check of doc, else None."""
    for t in TABLES:
        text = t.check(doc) if t.check else None
        if text:
            return text
    return None
