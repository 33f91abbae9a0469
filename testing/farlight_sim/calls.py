"""The generic call handler: every call of every service is recorded, its credentials checked,
then answered by the next scripted reply of its path, else by its service module's default, else
by an empty response message (a stream: no message, normal end).

Requests arrive and replies leave as bytes (no (de)serializer on the method handlers), so the
record keeps the request exactly as sent and a scripted message goes out exactly as encoded.
"""
import base64
import hmac
import threading
import time
import urllib.parse

import grpc
from google.protobuf import json_format
from google.protobuf.message import DecodeError

from farlight_sim import protos, replies, state


class Refused(Exception):
    def __init__(self, status):
        super().__init__(status.message)
        self.status = status


class Call:
    """One call in progress, handed to the service modules' defaults."""

    def __init__(self, method, context, request, entry):
        self.method = method
        self.context = context
        self.request = request  # the parsed request message
        self.entry = entry      # its record (change it only under state.LOCK)
        self.done = threading.Event()
        if not context.add_callback(self._ended):
            self._ended()

    def _ended(self):
        with state.LOCK:
            self.entry["ended"] = True
            if self.entry["status"] is None:
                self.entry["status"] = "CANCELLED"
            state.LOCK.notify_all()
        self.done.set()

    def wait(self, seconds):
        """Sleeps; False when the call ended (was cancelled) first."""
        return not self.done.wait(seconds) if seconds > 0 else not self.done.is_set()

    def hang(self):
        self.done.wait()

    def sent(self):
        with state.LOCK:
            self.entry["sent"] += 1
            state.LOCK.notify_all()

    def finish(self, code_name):
        with state.LOCK:
            if self.entry["status"] is None:
                self.entry["status"] = code_name
            state.LOCK.notify_all()


def peer_of(context):
    # "ipv4:127.0.0.1:5000" or "ipv6:%5B::1%5D:5000" -> "127.0.0.1:5000", "[::1]:5000".
    peer = urllib.parse.unquote(context.peer())
    return peer.split(":", 1)[1] if peer.startswith(("ipv4:", "ipv6:")) else peer


def metadata_of(context):
    out = []
    for m in context.invocation_metadata():
        value = m.value
        if isinstance(value, bytes):
            value = base64.b64encode(value).decode()
        out.append([m.key, value])
    return out


def check_credentials(context):
    with state.LOCK:
        user, password, refuse = (state.CREDENTIALS[k] for k in ("user", "password", "refuse"))
    if not user or not password:
        return
    got = [m.value for m in context.invocation_metadata() if m.key == "authorization"]
    if not got:
        raise Refused(refuse or replies.Status(grpc.StatusCode.UNAUTHENTICATED, "missing credentials"))
    want = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    if len(got) != 1 or not hmac.compare_digest(got[0].encode(), want.encode()):
        raise Refused(refuse or replies.Status(grpc.StatusCode.UNAUTHENTICATED, "invalid credentials"))


def abort(context, status):
    if status.details_bin is not None:
        context.set_trailing_metadata((("grpc-status-details-bin", status.details_bin),))
    context.abort(status.code, status.message)


def begin(method, raw, context):
    """Records the call and checks it; returns the Call, or raises Refused."""
    remaining = context.time_remaining()
    entry = {
        "id": None,
        "path": method.path,
        "peer": peer_of(context),
        "metadata": metadata_of(context),
        "request": None,
        "request_b64": base64.b64encode(raw).decode(),
        "time": time.time(),
        # Seconds left before the call's deadline at arrival; the runtime gives a huge number without one.
        "timeout": remaining if remaining is not None and remaining < 1e9 else None,
        "authorized": True,
        "status": None,        # how it ended: "OK", a code name, "CANCELLED"
        "ended": False,
        "sent": 0,             # messages sent
    }
    request = None
    error = None
    if method.request is not None:
        try:
            request = method.request.FromString(raw)
            entry["request"] = json_format.MessageToDict(request, preserving_proto_field_name=True)
        except DecodeError as e:
            error = replies.Status(grpc.StatusCode.INTERNAL, f"could not decode the request: {e}")
    with state.LOCK:
        entry["id"] = len(state.CALLS)
        state.CALLS.append(entry)
        state.LOCK.notify_all()
    call = Call(method, context, request, entry)
    if error is None:
        try:
            check_credentials(context)
        except Refused as r:
            with state.LOCK:
                entry["authorized"] = False
            error = r.status
    if error is not None:
        call.finish(error.code.name)
        raise Refused(error)
    return call


def end_with(call, status):
    if status is None or status.code == grpc.StatusCode.OK:
        call.finish("OK")
        return
    call.finish(status.code.name)
    abort(call.context, status)


def start(method, defaults, raw, context):
    """The call, its scripted reply (or None) and its default (or None); a refused call ends here."""
    try:
        call = begin(method, raw, context)
    except Refused as r:
        abort(context, r.status)
    with state.LOCK:
        reply = state.take_reply(method.path)
    return call, reply, defaults.get(method.path)


def unary(method, defaults):
    def handle(raw, context):
        call, reply, default = start(method, defaults, raw, context)
        if reply is None:
            if default is not None:
                return run_default(call, lambda: default(call).SerializeToString())
            call.sent()
            call.finish("OK")
            return b""
        if not call.wait(reply["delay_first"]):
            return b""
        if reply["hang"]:
            call.hang()
            return b""
        status = reply["status"]
        if status is None or status.code == grpc.StatusCode.OK:
            call.sent()
            call.finish("OK")
            return reply["messages"][0] if reply["messages"] else b""
        end_with(call, status)
        return b""
    return grpc.unary_unary_rpc_method_handler(handle)


def stream(method, defaults):
    def handle(raw, context):
        call, reply, default = start(method, defaults, raw, context)
        if reply is None:
            if default is not None:
                yield from run_default_stream(call, default)
                return
            call.finish("OK")
            return
        for i, msg in enumerate(reply["messages"]):
            if not call.wait(reply["delay_first"] if i == 0 else reply["delay"]):
                return
            call.sent()
            yield msg
        if not call.wait(reply["delay_end"] if reply["messages"] else reply["delay_first"]):
            return
        if reply["hang"]:
            call.hang()
            return
        end_with(call, reply["status"])
    return grpc.unary_stream_rpc_method_handler(handle)


def run_default(call, produce):
    try:
        out = produce()
    except Refused as r:
        end_with(call, r.status)
        return b""
    call.sent()
    call.finish("OK")
    return out


def run_default_stream(call, default):
    try:
        for msg in default(call):
            call.sent()
            yield msg.SerializeToString()
    except Refused as r:
        end_with(call, r.status)
        return
    if call.wait(0):
        call.finish("OK")


class _Unknown(grpc.GenericRpcHandler):
    """Calls of a path no service has: recorded, then UNIMPLEMENTED as gRPC would answer them."""

    def service(self, handler_call_details):
        path = handler_call_details.method

        def handle(raw, context):
            service, _, name = path.lstrip("/").rpartition("/")
            method = protos.Method(service, name, request=None, response=None, streaming=False)
            method.path = path
            try:
                call = begin(method, raw, context)
            except Refused as r:
                abort(context, r.status)
            call.finish("UNIMPLEMENTED")
            context.abort(grpc.StatusCode.UNIMPLEMENTED, f"unknown call {path}")
        return grpc.unary_unary_rpc_method_handler(handle)


def handlers(protocol, defaults):
    """One generic handler per service. defaults: {path: function(Call)}, looked up at each call: a
    unary default returns the response message, a streaming one yields messages; either may raise
    Refused."""
    out = []
    for service, methods in protocol.services.items():
        table = {}
        for m in methods:
            make = stream if m.streaming else unary
            table[m.name] = make(m, defaults)
        out.append(grpc.method_handlers_generic_handler(service, table))
    out.append(_Unknown())
    return out
