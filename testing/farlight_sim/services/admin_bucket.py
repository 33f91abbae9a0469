"""Bucket administration (`orvelle.admin.bucket.v1.BucketAdminService`). No behaviour of its own yet: an unscripted
unary call gets an empty response message, an unscripted stream ends at once with no message."""
SERVICE = "orvelle.admin.bucket.v1.BucketAdminService"
DEFAULTS = {}
