"""Scripted faults: the next `count` requests that match an opcode (optionally a key and a node)
are answered otherwise. A fault is matched in the order faults were added and used up after
`count` matches.

A fault's members (all optional but "opcode"):
- "node", "key", "count" (default 1): what it matches and how often;
- "skip" (default 0): the first that many matching requests this fault sees pass it untouched
  (the third write of a key, say, after two that must land); each fault counts its own;
- "delay": seconds to wait before answering (the connection's later requests wait behind it);
- "drop": "before_read" (close as soon as the request's header arrives, its body unread; matches
  on the opcode alone) or "after_read" (read the request, close without an answer);
- "no_reply": true: read the request and never answer it;
- "apply": true beside "status": the request takes effect first, then the scripted status is
  answered in place of the normal answer (an ambiguous write that landed);
- "status" with "value" (text), "value_hex" or "config": true (the configuration the connection
  would get, as a not-my-vBucket answer carries it), and "datatype": answer this instead of the
  normal answer (the request then has no other effect);
- "compress": true: the value Snappy-compressed and the datatype's compressed bit set;
- "frames": [{"type": t, "hex": "..."}]: frames added to the answer (refused when the wire cannot
  carry them beside the server's own frames);
- "opaque": the answer goes out under this opaque;
- "malformed": "magic" (an unknown magic) or "lengths" (a key length beyond the body);
- "answers": [answer, ...]: several answers under the request's opaque, each with its own status,
  value, frames, delay or hold (see answers.py); the answer members above then stay out of the
  fault itself.
"""
from . import answers, framing, settings

_faults = []  # guarded by settings.LOCK

DROPS = (None, "before_read", "after_read")
MALFORMED = (None, "magic", "lengths")
# A frame's type and data length each escape to at most 15 + 255; the framing extras' length is one
# byte, and the server's own frames (server duration, read and write units) take up to 9 of it.
MAX_FRAME_FIELD = 15 + 255
MAX_SCRIPTED_FRAMING = 255 - 3 * 3


def _check_frames(frames):
    """The error text for "frames" the wire cannot carry, else None."""
    if not isinstance(frames, list):
        return "\"frames\" is a list of {\"type\", \"hex\"}"
    total = 0
    for f in frames:
        if not isinstance(f, dict) or not isinstance(f.get("type"), int) or not 0 <= f["type"] <= MAX_FRAME_FIELD:
            return "a frame needs an integer \"type\" from 0 to %d" % MAX_FRAME_FIELD
        try:
            data = bytes.fromhex(f.get("hex", ""))
        except (TypeError, ValueError):
            return "a frame's \"hex\" is not hexadecimal text"
        if len(data) > MAX_FRAME_FIELD:
            return "a frame holds at most %d data bytes" % MAX_FRAME_FIELD
        total += len(framing.encode_frame(f["type"], data))
    if total > MAX_SCRIPTED_FRAMING:
        return "scripted frames take %d bytes, at most %d fit beside the server's own" % (total, MAX_SCRIPTED_FRAMING)
    return None


def check(doc):
    """The error text for a fault the simulator cannot carry out, else None."""
    if not isinstance(doc.get("opcode"), int):
        return "a fault needs an integer \"opcode\""
    if "skip" in doc and (not isinstance(doc["skip"], int) or isinstance(doc["skip"], bool) or doc["skip"] < 0):
        return "\"skip\" is a count of requests, 0 or more"
    if "apply" in doc and not isinstance(doc["apply"], bool):
        return "\"apply\" is true or false"
    if doc.get("drop") not in DROPS:
        return "\"drop\" is \"before_read\" or \"after_read\""
    if doc.get("malformed") not in MALFORMED:
        return "\"malformed\" is \"magic\" or \"lengths\""
    if doc.get("drop") == "before_read" and "key" in doc:
        return "a \"before_read\" fault cannot match a key: the key is in the unread body"
    if "answers" in doc:
        if not isinstance(doc["answers"], list) or not doc["answers"]:
            return "\"answers\" is a list of one answer or more"
        mixed = sorted(set(doc) & set(answers.SCRIPTED + answers.MODIFIERS) - {"key"})
        if mixed:
            return "with \"answers\", %s belong in the answers" % ", ".join(mixed)
        for answer in doc["answers"]:
            text = _check_answer(answer, True)
            if text:
                return text
        return None
    return _check_answer(doc, False)


def _check_answer(answer, in_sequence):
    text = answers.check(answer, in_sequence)
    if text is None and "frames" in answer:
        text = _check_frames(answer["frames"])
    if text is None and answer.get("malformed") not in MALFORMED:
        text = "\"malformed\" is \"magic\" or \"lengths\""
    return text


def add(doc):
    with settings.LOCK:
        entry = dict(doc)
        entry["count"] = int(doc.get("count", 1))
        entry["skip"] = doc.get("skip", 0)
        _faults.append(entry)


def _take(match):
    with settings.LOCK:
        for f in _faults:
            if f["count"] > 0 and match(f):
                if f["skip"] > 0:
                    f["skip"] -= 1
                    continue
                f["count"] -= 1
                if f["count"] == 0:
                    _faults.remove(f)
                return f
    return None


def take_before_read(node, opcode):
    """The "before_read" fault for a request whose header has just arrived, else None."""
    return _take(lambda f: f.get("drop") == "before_read" and f["opcode"] == opcode
                 and f.get("node", node) == node)


def take(node, packet):
    """The fault for a whole request, else None."""
    key = packet.key.decode("utf-8", "replace")
    return _take(lambda f: f.get("drop") != "before_read" and f["opcode"] == packet.opcode
                 and f.get("node", node) == node and f.get("key", key) == key)


def pending():
    with settings.LOCK:
        return [dict(f) for f in _faults]


def reset():
    """Caller holds settings.LOCK."""
    _faults.clear()
