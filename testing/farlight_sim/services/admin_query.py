"""Query-index administration (`orvelle.admin.query.v1.QueryAdminService`). No behaviour of its own yet: an unscripted
unary call gets an empty response message, an unscripted stream ends at once with no message."""
SERVICE = "orvelle.admin.query.v1.QueryAdminService"
DEFAULTS = {}
