"""Scripted replies, checked and encoded when they are set so that a bad script is refused at
once and a large message is encoded only once.

A reply (JSON, every member optional):
  "messages": [message, ...]  response messages (a unary call answers the first, or an empty
                              message when there is none, unless the status is not OK)
  "delay_first": seconds      before the first message (before the status when there is none)
  "delay": seconds            between messages
  "delay_end": seconds        after the last message, before the end
  "status": status            the call's end (default OK)
  "hang": true                after the messages, no end: the call lasts until it is cancelled
A message is the response type in protobuf JSON (field names as in the .proto or in lower camel
case), or {"_b64": "..."} for exact bytes; "_fill": {"field": "rows", "size": n} adds n bytes
"x" to a text or bytes field (appended to a repeated one), for large replies.
A status is {"code": "NOT_FOUND" or 5, "message": "...", "details": [detail, ...]} with each
detail in protobuf JSON with its "@type" ("google.rpc.ResourceInfo" or the full type URL); details
travel as a google.rpc.Status in the "grpc-status-details-bin" trailer.
"""
import base64

import grpc
from google.protobuf import any_pb2, json_format, symbol_database

TYPE_PREFIX = "type.googleapis.com/"
CODES = {c.value[0]: c for c in grpc.StatusCode}
NAMES = {c.name: c for c in grpc.StatusCode}


class BadScript(ValueError):
    pass


class Status:
    def __init__(self, code, message="", details_bin=None):
        self.code = code
        self.message = message
        self.details_bin = details_bin  # the serialized google.rpc.Status, or None


def code_of(value):
    if isinstance(value, int) and not isinstance(value, bool) and value in CODES:
        return CODES[value]
    if isinstance(value, str) and value.upper() in NAMES:
        return NAMES[value.upper()]
    raise BadScript(f"unknown status code {value!r}")


def status(doc):
    if not isinstance(doc, dict):
        raise BadScript("a status is an object")
    code = code_of(doc.get("code", "OK"))
    message = doc.get("message", "")
    if not isinstance(message, str):
        raise BadScript("status message must be text")
    details = doc.get("details") or []
    if not isinstance(details, list):
        raise BadScript("status details must be a list")
    details_bin = None
    if details:
        status_cls = symbol_database.Default().GetSymbol("google.rpc.Status")
        st = status_cls(code=code.value[0], message=message)
        for d in details:
            if not isinstance(d, dict) or not isinstance(d.get("@type"), str):
                raise BadScript("a status detail is an object with \"@type\"")
            d = dict(d)
            name = d.pop("@type")
            name = name[len(TYPE_PREFIX):] if name.startswith(TYPE_PREFIX) else name
            try:
                cls = symbol_database.Default().GetSymbol(name)
            except KeyError:
                raise BadScript(f"unknown detail type {name}") from None
            st.details.append(any_pb2.Any(type_url=TYPE_PREFIX + name,
                                          value=parse_message(cls, d).SerializeToString()))
        details_bin = st.SerializeToString()
    return Status(code, message, details_bin)


def parse_message(cls, doc):
    try:
        return json_format.ParseDict(doc, cls())
    except json_format.ParseError as e:
        raise BadScript(f"{cls.DESCRIPTOR.full_name}: {e}") from None


def encode_message(cls, doc):
    if not isinstance(doc, dict):
        raise BadScript("a message is an object")
    if "_b64" in doc:
        try:
            return base64.b64decode(doc["_b64"], validate=True)
        except (ValueError, TypeError):
            raise BadScript("_b64 is not base64") from None
    doc = dict(doc)
    fill = doc.pop("_fill", None)
    msg = parse_message(cls, doc)
    if fill is not None:
        field = cls.DESCRIPTOR.fields_by_name.get(fill.get("field") if isinstance(fill, dict) else None)
        size = fill.get("size") if isinstance(fill, dict) else None
        if field is None or field.type not in (field.TYPE_STRING, field.TYPE_BYTES) or not isinstance(size, int):
            raise BadScript("_fill needs a text or bytes field of the message and a size")
        value = "x" * size if field.type == field.TYPE_STRING else b"x" * size
        if field.label == field.LABEL_REPEATED:
            getattr(msg, field.name).append(value)
        else:
            setattr(msg, field.name, value)
    return msg.SerializeToString()


def number(doc, key):
    value = doc.get(key, 0)
    if not isinstance(value, (int, float)) or isinstance(value, bool) or value < 0:
        raise BadScript(f"{key} must be a number of seconds")
    return float(value)


def prepare(method, doc):
    """A reply for that call, checked and encoded."""
    if not isinstance(doc, dict):
        raise BadScript("a reply is an object")
    known = {"messages", "delay_first", "delay", "delay_end", "status", "hang"}
    unknown = set(doc) - known
    if unknown:
        raise BadScript(f"unknown reply members {sorted(unknown)}")
    messages = doc.get("messages") or []
    if not isinstance(messages, list):
        raise BadScript("messages must be a list")
    return {
        "messages": [encode_message(method.response, m) for m in messages],
        "delay_first": number(doc, "delay_first"),
        "delay": number(doc, "delay"),
        "delay_end": number(doc, "delay_end"),
        "status": status(doc["status"]) if doc.get("status") is not None else None,
        "hang": bool(doc.get("hang", False)),
    }
