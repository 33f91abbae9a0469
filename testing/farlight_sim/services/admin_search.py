"""Search-index administration (`orvelle.admin.search.v1.SearchAdminService`).
No behaviour of its own yet: an unscripted unary call gets an empty response message, an
unscripted stream ends at once with no message."""
SERVICE = "orvelle.admin.search.v1.SearchAdminService"
DEFAULTS = {}
