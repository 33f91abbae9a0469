"""The query service (`orvelle.query.v1.QueryService`). No behaviour of its own yet: an unscripted
unary call gets an empty response message, an unscripted stream ends at once with no message."""
SERVICE = "orvelle.query.v1.QueryService"
DEFAULTS = {}
