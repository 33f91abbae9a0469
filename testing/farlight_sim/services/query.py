"""The query service (`orvelle.query.v1.QueryService`).

An unscripted Query stream answers as a statement without rows does: one message carrying only
its metadata (a new "request_id", the request's "client_context_id", STATUS_SUCCESS and zero
metrics), then the normal end. Scripted replies (see replies.py) give rows, delays, statuses and
the other metadata; the recorded "request_b64" holds the request exactly as the client sent it.
"""
import uuid

SERVICE = "orvelle.query.v1.QueryService"

_response = None


def setup(protocol, grpc_port):
    global _response
    _response = protocol.methods[f"/{SERVICE}/Query"].response


def query(call):
    msg = _response()
    meta = msg.meta_data
    meta.request_id = str(uuid.uuid4())
    meta.client_context_id = call.request.client_context_id
    meta.status = meta.STATUS_SUCCESS
    meta.metrics.SetInParent()
    yield msg


DEFAULTS = {"Query": query}
