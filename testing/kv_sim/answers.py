"""The answers to one request: the handler's own, or the scripted ones of a fault (faults.py), one
or several under the request's opaque, sent at once, after a delay or once a test releases them.

An answer (a fault's "answers" entry, or the fault itself when it has none) may carry:
- "status" with "value" (text), "value_hex" or "config": true, and "datatype": a scripted answer
  instead of the handler's (without "status": the handler's answer, made once per request; with
  the fault's "apply": true the handler still runs, so the request takes effect, an ambiguous
  write that landed);
- "key", "key_hex", "extras_hex", "cas": replace those of the answer;
- "compress": true (the value Snappy-compressed, datatype bit 0x02 set) or false (sent
  uncompressed even where the setting or a stored document would compress it);
- "server_duration_us": the server-duration frame carries this many microseconds (in place of the
  measured one; also without Durations negotiated);
- "frames", "opaque", "malformed" as faults.py describes them;
- in "answers" only: "delay" (seconds after the previous answer), "hold": true (sent once a test
  releases it through "/_sim/kv/release"), "drop": "close" (the connection is closed here, this
  answer not sent) or "mid_packet" (the first half of this answer is written, then the
  connection is closed).

The answers before the first "delay" or "hold" go out on the connection's own thread; from there
on the rest of the sequence goes out from a thread of its own, so the connection goes on reading
and answering the requests behind it (the client sees answers out of request order).
"""
import json
import struct
import threading
import time

from . import compression, config, dispatch, framing, record, settings

F = framing.FEATURE

# "units": the read and write units that responses carry once ResourceUnits is negotiated (0:
# no frame).
SETTINGS = settings.PerNode({"units": {"read": 0, "write": 0}})

DROPS = (None, "close", "mid_packet")
SCRIPTED = ("status", "value", "value_hex", "config", "datatype")
MODIFIERS = ("key", "key_hex", "extras_hex", "cas", "compress", "server_duration_us", "frames", "opaque",
             "malformed")
TIMING = ("delay", "hold", "drop")

_held = []  # guarded by settings.LOCK: answers waiting for a release, in the order they came
_next_hold = [1]


def _scripted_value(conn, answer):
    if answer.get("config"):
        doc = config.config_for(conn)
        return b"" if doc is None else json.dumps(doc).encode()
    if "value_hex" in answer:
        return bytes.fromhex(answer["value_hex"])
    return answer.get("value", "").encode()


def scripted_reply(conn, answer):
    datatype = answer.get("datatype", config.json_datatype(conn) if answer.get("config") else 0)
    return dispatch.Reply(int(answer["status"]), _scripted_value(conn, answer), datatype=datatype)


def _units(conn):
    with settings.LOCK:
        units = dict(SETTINGS.get(conn.node, "units"))
    frames = []
    for ftype, name in ((framing.FRAME_READ_UNITS, "read"), (framing.FRAME_WRITE_UNITS, "write")):
        if units.get(name):
            frames.append((ftype, struct.pack(">H", units[name])))
    return frames


def _value(conn, opcode, answer, reply):
    value, datatype = reply.value, reply.datatype
    want = answer.get("compress")
    if want is None and value and compression.always(conn, opcode, reply.status):
        want = True
    if want and not datatype & framing.DATATYPE_SNAPPY:
        return compression.compress(value), datatype | framing.DATATYPE_SNAPPY
    if want is False and datatype & framing.DATATYPE_SNAPPY:
        plain = compression.inflate(value)
        if plain is not None:
            return plain, datatype & ~framing.DATATYPE_SNAPPY
    return value, datatype


class _Request:
    """A request being answered: what each of its answers needs. `item` is its entry in the
    record, `reply` the handler's answer (None when every answer is scripted)."""

    __slots__ = ("conn", "packet", "features", "start", "item", "reply")

    def __init__(self, conn, packet, features, start, item):
        self.conn, self.packet, self.features, self.start, self.item = conn, packet, features, start, item
        self.reply = None


def _encode(req, answer, reply):
    """The bytes of one answer."""
    conn, packet, features = req.conn, req.packet, req.features
    value, datatype = _value(conn, packet.opcode, answer, reply)
    frames = []
    if "server_duration_us" in answer:
        frames.append((framing.FRAME_SRV_DURATION,
                       struct.pack(">H", framing.encode_srv_duration(answer["server_duration_us"] / 1e6))))
    elif F["Durations"] in features:
        frames.append((framing.FRAME_SRV_DURATION,
                       struct.pack(">H", framing.encode_srv_duration(time.monotonic() - req.start))))
    if F["ResourceUnits"] in features:
        frames += _units(conn)
    frames += [(int(f["type"]), bytes.fromhex(f.get("hex", ""))) for f in answer.get("frames", [])]
    key = reply.key
    if "key_hex" in answer:
        key = bytes.fromhex(answer["key_hex"])
    elif "key" in answer:
        key = answer["key"].encode()
    extras = bytes.fromhex(answer["extras_hex"]) if "extras_hex" in answer else reply.extras
    data = bytearray(framing.encode_response(
        packet.opcode, answer.get("opaque", packet.opaque), reply.status, key, extras, value, datatype,
        answer.get("cas", reply.cas), frames))
    if answer.get("malformed") == "magic":
        data[0] = 0x42
    elif answer.get("malformed") == "lengths":
        data[0] = framing.MAGIC_RES
        data[2:4] = struct.pack(">H", min(0xFFFF, len(data) - framing.HEADER_LEN + 1))
    return bytes(data)


def _send(req, answer):
    """Sends one answer, its time going into the request's record first; False when the
    connection is to be closed here."""
    if answer.get("drop") == "close":
        return False
    reply = scripted_reply(req.conn, answer) if "status" in answer else req.reply
    # A handler may answer with a stream of packets (STAT): they go out together.
    stream = reply if isinstance(reply, list) else [reply]
    data = b"".join(_encode(req, answer, r) for r in stream)
    if not stream:
        return True
    record.answered(req.item, stream[-1].status)
    if answer.get("drop") == "mid_packet":
        req.conn.send(data[:max(1, len(data) // 2)])
        return False
    req.conn.send(data)
    return True


def _hold(conn, packet):
    """Waits until a test releases this answer; False when it is never to go out (a reset, or the
    connection closed meanwhile)."""
    with settings.CHANGED:
        entry = {"id": _next_hold[0], "conn": conn.id, "node": conn.node, "opcode": packet.opcode,
                 "opaque": packet.opaque, "key": packet.key.decode("utf-8", "replace"), "state": "held"}
        _next_hold[0] += 1
        _held.append(entry)
        settings.CHANGED.notify_all()
        settings.CHANGED.wait_for(lambda: entry["state"] != "held" or not conn.entry["open"])
        if entry in _held:
            _held.remove(entry)
        return entry["state"] == "released" and conn.entry["open"]


def _rest(req, answers):
    try:
        for answer in answers:
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))  # the scripted delay itself
            if answer.get("hold") and not _hold(req.conn, req.packet):
                return
            if not _send(req, answer):
                req.conn.drop()
                return
    except OSError:
        pass  # the connection went away; its own thread cleans up


def run(conn, packet, features, start, item, fault, record_state):
    """Answers packet (its record entry: item) as fault says (no fault: the handler's answer).
    record_state() runs once the request had its effect and before the client can see an
    answer. False when the connection is to be closed."""
    # A fault's own "key" is what it matches, not a key to answer with, and its "delay" and
    # "drop" were carried out already.
    answers = fault.get("answers") or [{k: v for k, v in fault.items() if k not in ("key",) + TIMING}]
    req = _Request(conn, packet, features, start, item)
    # "apply": the request takes effect as usual, and the scripted status is what the client hears.
    if any("status" not in a for a in answers) or fault.get("apply"):
        req.reply = dispatch.answer(conn, packet)
    record_state()
    for i, answer in enumerate(answers):
        if answer.get("delay") or answer.get("hold"):
            threading.Thread(target=_rest, args=(req, answers[i:]), daemon=True).start()
            return True
        if not _send(req, answer):
            return False
    return True


def release(doc):
    """Releases the held answers matching doc's "node", "conn", "opcode", "opaque" and "key" (each
    optional), the oldest first, at most doc["count"] (default: all); the number released."""
    count = doc.get("count")
    released = 0
    with settings.CHANGED:
        for entry in _held:
            if count is not None and released >= int(count):
                break
            if entry["state"] == "held" and all(doc.get(k, entry[k]) == entry[k]
                                                for k in ("node", "conn", "opcode", "opaque", "key")):
                entry["state"] = "released"
                released += 1
        settings.CHANGED.notify_all()
    return released


def held():
    """The answers waiting for a release. Caller holds settings.LOCK."""
    return [dict(e) for e in _held if e["state"] == "held"]


def check(answer, in_sequence):
    """The error text for an answer the simulator cannot send, else None."""
    known = SCRIPTED + MODIFIERS + (TIMING if in_sequence else ())
    if not isinstance(answer, dict):
        return "an answer is an object"
    if in_sequence:
        unknown = set(answer) - set(known)
        if unknown:
            return "unknown answer members: %s" % ", ".join(sorted(unknown))
    if in_sequence and answer.get("drop") not in DROPS:
        return "an answer's \"drop\" is \"close\" or \"mid_packet\""
    for key, bits in (("status", 16), ("cas", 64), ("opaque", 32), ("datatype", 8)):
        v = answer.get(key, 0)
        if not isinstance(v, int) or isinstance(v, bool) or not 0 <= v < 1 << bits:
            return "\"%s\" is a number from 0 to %d" % (key, (1 << bits) - 1)
    for key in ("compress", "hold", "config"):
        if key in answer and not isinstance(answer[key], bool):
            return "\"%s\" is true or false" % key
    if not isinstance(answer.get("value", ""), str):
        return "\"value\" is text (\"value_hex\" for bytes)"
    for key in ("delay", "server_duration_us"):
        if key in answer and (not isinstance(answer[key], (int, float)) or answer[key] < 0):
            return "\"%s\" is a number from 0" % key
    for key in ("value_hex", "key_hex", "extras_hex"):
        try:
            bytes.fromhex(answer.get(key, ""))
        except (TypeError, ValueError):
            return "\"%s\" is not hexadecimal text" % key
    if in_sequence and not isinstance(answer.get("key", ""), str):
        return "an answer's \"key\" is text"
    sizes = {"key_hex": len(bytes.fromhex(answer.get("key_hex", ""))),
             "extras_hex": len(bytes.fromhex(answer.get("extras_hex", "")))}
    if in_sequence:
        sizes["key"] = len(answer.get("key", "").encode())
    for key, size in sorted(sizes.items()):
        if size > 255:
            return "\"%s\" is longer than the 255 bytes a response can carry" % key
    return None


def reset():
    """Held answers are dropped, never sent. Caller holds settings.LOCK."""
    for entry in _held:
        entry["state"] = "dropped"
    _held.clear()
    settings.CHANGED.notify_all()
