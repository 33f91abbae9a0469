#!/usr/bin/python3
"""Writes a traditional backup archive from a JSON layout (see testing/README.md):

    /usr/bin/python3 testing/archive_fixture/main.py LAYOUT.json ARCHIVE_DIR

LAYOUT.json may be "-" for standard input. On success the first stdout line is "written" followed
by the repositories' backup directory names as JSON; a bad layout ends with status 2 and a line on
stderr, and nothing on stdout.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from archive_fixture import writer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("layout", help="the layout as JSON, a file or - for standard input")
    parser.add_argument("archive", help="the archive directory to write")
    args = parser.parse_args()
    try:
        if args.layout == "-":
            layout = json.load(sys.stdin)
        else:
            with open(args.layout) as f:
                layout = json.load(f)
        names = writer.write_archive(args.archive, layout)
    except (OSError, ValueError, KeyError, TypeError) as e:
        print("archive_fixture: %s" % e, file=sys.stderr)
        sys.exit(2)
    print("written " + json.dumps(names, separators=(",", ":")), flush=True)


if __name__ == "__main__":
    main()
