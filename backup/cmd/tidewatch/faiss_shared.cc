// Everything in the vector-search engine's shared library comes from its static archive, linked
// whole; a shared library target needs one source of its own.
