"""The analytics service (`orvelle.analytics.v1.AnalyticsService`). No behaviour of its own yet: an unscripted
unary call gets an empty response message, an unscripted stream ends at once with no message."""
SERVICE = "orvelle.analytics.v1.AnalyticsService"
DEFAULTS = {}
