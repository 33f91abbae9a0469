"""What the server keeps between calls: the scripts, the record of calls and the credentials.

LOCK guards every name below and is notified on every change of the record, so that a control
request can await a condition instead of polling.
"""
import threading

LOCK = threading.Condition()

# Call path -> {"replies": [prepared reply, ...], "keep": bool}.
SCRIPTS = {}
# Every call received, in arrival order (dicts, see calls.begin).
CALLS = []
# Basic authentication every call must carry when both are set; "refuse" is the status a call
# without them gets (a prepared status, see replies.status; None: UNAUTHENTICATED).
CREDENTIALS = {"user": None, "password": None, "refuse": None}


def take_reply(path):
    """The next scripted reply of that path, or None. Called with LOCK held."""
    script = SCRIPTS.get(path)
    if not script or not script["replies"]:
        return None
    if len(script["replies"]) == 1 and script["keep"]:
        return script["replies"][0]
    reply = script["replies"].pop(0)
    if not script["replies"]:
        del SCRIPTS[path]
    return reply
