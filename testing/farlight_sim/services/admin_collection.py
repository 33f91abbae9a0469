"""Scope and collection administration (`orvelle.admin.collection.v1.CollectionAdminService`).
No behaviour of its own yet: an unscripted unary call gets an empty response message, an
unscripted stream ends at once with no message."""
SERVICE = "orvelle.admin.collection.v1.CollectionAdminService"
DEFAULTS = {}
