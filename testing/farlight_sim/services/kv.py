"""The key-value service (`orvelle.kv.v1.KvService`). No behaviour of its own yet: an unscripted
unary call gets an empty response message, an unscripted stream ends at once with no message."""
SERVICE = "orvelle.kv.v1.KvService"
DEFAULTS = {}
