"""The view service (`orvelle.view.v1.ViewService`). No behaviour of its own yet: an unscripted
unary call gets an empty response message, an unscripted stream ends at once with no message."""
SERVICE = "orvelle.view.v1.ViewService"
DEFAULTS = {}
