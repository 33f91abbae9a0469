"""Writer of traditional backup archives for tests; see writer.py and testing/README.md."""
