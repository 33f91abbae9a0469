"""The search service (`orvelle.search.v1.SearchService`). No behaviour of its own yet: an unscripted
unary call gets an empty response message, an unscripted stream ends at once with no message."""
SERVICE = "orvelle.search.v1.SearchService"
DEFAULTS = {}
