"""The search service (`orvelle.search.v1.SearchService`).

An unscripted SearchQuery stream answers as a search without hits does: one message carrying only
its metadata (zero metrics, no errors), then the normal end. Scripted replies (see replies.py) give
hits over several messages, facets, metadata, delays and statuses; the recorded "request_b64"
holds the request exactly as the client sent it.
"""
SERVICE = "orvelle.search.v1.SearchService"

_response = None


def setup(protocol, grpc_port):
    global _response
    _response = protocol.methods[f"/{SERVICE}/SearchQuery"].response


def search_query(call):
    msg = _response()
    msg.meta_data.metrics.SetInParent()
    yield msg


DEFAULTS = {"SearchQuery": search_query}
