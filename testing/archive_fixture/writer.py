"""Writes traditional backup archives as the backup-manager tool leaves them, for the restore's tests.

The layout, from the top:

    {archive}/.backup                       the archive's version file
    {archive}/logs/
    {archive}/{repo}/backup-meta.json       the repository's configuration
    {archive}/{repo}/{time}/                one backup, named by its time, every ":" written "_"
        .version, .info, plan.json, cluster-config.json
        {bucket}-{uuid}/                    one bucket backup (uuid: 32 lower-case hex digits)
            data/.storage_meta              the store's description
            data/.collection_manifest       the bucket's collection manifest
            ranges/range_{vb}.json          per vBucket, where its history continues (version 7)

Only what the restore reads is written: no documents, no per-vBucket failover logs, snapshots or
statistics. Backups of version 7 (the current one) carry their ranges as "ranges" files; older
versions are written only for what does not need ranges (their version file and plan).

Everything is plain data: `write_archive(path, layout)` takes the dictionary that the command line
reads as JSON (see `README` in testing/ for its members), and the builder classes below make the
same layout from Python.
"""
import json
import os
import re

DEFAULT_LOG_SIZE = 209715200
DEFAULT_LOG_ROTATION = 5
CURRENT_BACKUP_VERSION = 7

_BUCKET_UUID = re.compile(r"^[a-f0-9]{32}$")
_BUCKET_NAME = re.compile(r"^[a-zA-Z0-9_.%-]{0,100}$")

# The switches of "backup-meta.json" in the file's order: those before "filter_vbuckets" and
# those after it. Each is written false unless the layout sets it.
_SWITCHES_BEFORE_FILTER = (
    "disable_cluster_config", "disable_bucket_config", "disable_views", "disable_gsi_indexes",
    "disable_queries", "disable_analytics_queries", "disable_ft_indexes", "disable_data",
    "disable_eventing", "disable_analytics", "disable_cluster_analytics", "disable_bucket_query",
    "disable_cluster_query", "disable_ft_alias", "disable_hlv", "enable_users", "overwrite_users",
)
_SWITCHES_AFTER_FILTER = (
    "create_missing_buckets", "create_missing_collections", "auto_delete_collections",
    "auto_resolve_conflicts", "disable_collection_ttl_modification", "preserve_collection_settings",
)


def backup_name(time_text):
    """The directory name of a backup taken at an RFC 3339 time."""
    return time_text.replace(":", "_")


def collection_string(text):
    """"b", "b.s" or "b.s.c" (a "." inside the bucket name written "\\.") as its JSON object."""
    parts, cur, i = [], "", 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] == ".":
            cur += "."
            i += 2
            continue
        if text[i] == "." and len(parts) < 2:
            parts.append(cur)
            cur = ""
        else:
            cur += text[i]
        i += 1
    parts.append(cur)
    out = {"bucket": parts[0]}
    if len(parts) > 1 and parts[1]:
        out["scope"] = parts[1]
    if len(parts) > 2 and parts[2]:
        out["collection"] = parts[2]
    return out


def vbucket_filter(ids):
    """The JSON of a vBucket filter; an empty or absent list is the filter that lets all pass."""
    ids = sorted(set(ids or []))
    return {"enabled": bool(ids), "list": ids}


def _collection_json(c):
    out = {"uid": "%x" % c.get("id", 0), "name": c["name"]}
    if c.get("metered") is not None:
        out["metered"] = bool(c["metered"])
    out["maxTTL"] = int(c.get("max_ttl", 0))
    out["history"] = bool(c.get("history", False))
    return out


def _scope_json(s):
    return {"uid": "%x" % s.get("id", 0), "name": s["name"],
            "collections": [_collection_json(c) for c in s.get("collections", [])]}


def manifest(uid=0, scopes=None, scope_tombstones=None, collection_tombstones=None):
    """A collection manifest in its stored JSON form. Scopes and collections are given as
    {"id", "name", "collections": [...]} and {"id", "name", "max_ttl", "history", "metered"}; ids
    are numbers, written as hexadecimal texts. Without scopes: the default scope and collection."""
    if scopes is None:
        scopes = [{"id": 0, "name": "_default", "collections": [{"id": 0, "name": "_default"}]}]
    return {
        "uid": "%x" % uid,
        "scopes": [_scope_json(s) for s in scopes],
        "scope_tombstones": [_scope_json(s) for s in (scope_tombstones or [])],
        "collection_tombstones": [_collection_json(c) for c in (collection_tombstones or [])],
    }


def _write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")


def _range_json(high):
    # The reader takes the end of the last snapshot of the sink's current state; 0 is a vBucket
    # that is present but holds nothing yet.
    current = {}
    if high:
        current = {"snapshots": [{"start": high, "end": high}], "high_seqno": high}
    return {"version": 1, "source": {"high_seqno": high}, "sink": {"initial": {}, "current": current}}


def _write_bucket(backup_dir, version, b):
    name, uuid = b["name"], b.get("uuid", "")
    dir_name = b.get("dir_name") or "%s-%s" % (name, uuid)
    if not b.get("dir_name"):
        if not _BUCKET_UUID.match(uuid):
            raise ValueError("bucket %r: the uuid must be 32 lower-case hexadecimal digits, got %r" % (name, uuid))
        if not _BUCKET_NAME.match(name):
            raise ValueError("bucket name %r cannot name a bucket directory" % name)
    bucket_dir = os.path.join(backup_dir, dir_name)
    data = os.path.join(bucket_dir, "data")
    os.makedirs(data, exist_ok=True)
    store_version = int(b.get("store_version", version))
    meta = {"version": store_version, "num_vbuckets": int(b.get("num_vbuckets", 1024)),
            "storage_type": b.get("storage_type", "sqlite")}
    if b.get("vbucket_filter"):
        meta["vbucket_filter"] = vbucket_filter(b["vbucket_filter"])
    _write_json(os.path.join(data, ".storage_meta"), meta)
    # A manifest of None leaves the file out: the reader then has none to offer. "manifest_raw" is
    # written as it stands (for malformed ones).
    if "manifest_raw" in b:
        _write_json(os.path.join(data, ".collection_manifest"), b["manifest_raw"])
    elif b.get("manifest", {}) is not None:
        _write_json(os.path.join(data, ".collection_manifest"), manifest(**b.get("manifest", {})))
    highs = b.get("high_seqnos")
    if highs is None:
        return
    if version < 7:
        raise ValueError("bucket %r: per-vBucket ranges are written for version-7 backups only" % name)
    ranges = os.path.join(bucket_dir, "ranges")
    os.makedirs(ranges, exist_ok=True)
    for vb, high in sorted(((int(k), v) for k, v in highs.items())):
        if not 0 <= vb < 1024:
            raise ValueError("bucket %r: vBucket %d is not below 1024" % (name, vb))
        if high is None:
            continue  # none: the backup does not hold the vBucket
        _write_json(os.path.join(ranges, "range_%d.json" % vb), _range_json(int(high)))


def _write_backup(repo_dir, bk):
    name = bk.get("name") or backup_name(bk["time"])
    backup_dir = os.path.join(repo_dir, name)
    os.makedirs(backup_dir, exist_ok=True)
    version = int(bk.get("version", CURRENT_BACKUP_VERSION))
    if bk.get("version_file", True):
        _write_json(os.path.join(backup_dir, ".version"), {"version": version})
    if bk.get("info", True):
        _write_json(os.path.join(backup_dir, ".info"), {"source": bk.get("source", "http://127.0.0.1:8091"),
                                                         "type": bk.get("type", "FULL")})
    complete = bk.get("complete", True)
    if complete is not None:  # None: no plan at all
        plan = {"plan": {"complete": bool(complete)}} if version < 4 else \
            {"transfer_complete": {"complete": bool(complete)}}
        _write_json(os.path.join(backup_dir, "plan.json"), plan)
    if bk.get("cluster_uuid") is not None:
        _write_json(os.path.join(backup_dir, "cluster-config.json"), {"uuid": bk["cluster_uuid"]})
    for b in bk.get("buckets", []):
        _write_bucket(backup_dir, version, b)
    return name


def backup_config(include=None, exclude=None, include_buckets=None, exclude_buckets=None,
                  filter_vbuckets=None, **switches):
    """The JSON of "backup-meta.json": include and exclude lists as collection-string texts, bucket
    lists, the vBucket filter's ids and any switch of the configuration by its key."""
    unknown = set(switches) - set(_SWITCHES_BEFORE_FILTER) - set(_SWITCHES_AFTER_FILTER) - {"corvane"}
    if unknown:
        raise ValueError("unknown configuration switches: %s" % ", ".join(sorted(unknown)))
    doc = {
        "include_data": [collection_string(s) for s in include or []],
        "include_buckets": list(include_buckets or []),
        "exclude_data": [collection_string(s) for s in exclude or []],
        "exclude_buckets": list(exclude_buckets or []),
    }
    for key in _SWITCHES_BEFORE_FILTER:
        doc[key] = bool(switches.get(key, False))
    doc["filter_vbuckets"] = vbucket_filter(filter_vbuckets)
    for key in _SWITCHES_AFTER_FILTER:
        doc[key] = bool(switches.get(key, False))
        if key == "create_missing_buckets" and switches.get("corvane"):
            doc["corvane"] = True  # left out when false
    return doc


def _write_repo(archive, r):
    repo_dir = os.path.join(archive, r["name"])
    os.makedirs(repo_dir, exist_ok=True)
    cfg = r.get("config", {})
    if cfg is not None:  # None: a directory without configuration
        _write_json(os.path.join(repo_dir, "backup-meta.json"), backup_config(**cfg))
    return [_write_backup(repo_dir, bk) for bk in r.get("backups", [])]


def write_archive(path, layout):
    """Writes the archive of layout at path (made with its parents; an existing archive gets the
    new repositories beside its own). Answers {repository: [backup directory names in layout
    order]}."""
    os.makedirs(os.path.join(path, "logs"), exist_ok=True)
    a = layout.get("archive", {})
    version_file = {}
    if a.get("uuid"):
        version_file["uuid"] = a["uuid"]
    version_file.update({"rotation_size": int(a.get("rotation_size", DEFAULT_LOG_SIZE)),
                         "max_log_count": int(a.get("max_log_count", DEFAULT_LOG_ROTATION)),
                         "version": int(a.get("version", 1)),
                         "read_only": bool(a.get("read_only", False))})
    _write_json(os.path.join(path, ".backup"), version_file)
    return {r["name"]: _write_repo(path, r) for r in layout.get("repos", [])}


class Bucket:
    def __init__(self, name, uuid, **options):
        self.doc = dict(options, name=name, uuid=uuid)


class Backup:
    def __init__(self, time, **options):
        self.doc = dict(options, time=time, buckets=[])

    def bucket(self, name, uuid, **options):
        """options: manifest (the arguments of manifest() as a dictionary, or None for no file),
        manifest_raw (written as it stands), high_seqnos ({vb: high or None}), num_vbuckets,
        storage_type, vbucket_filter (ids), store_version, dir_name."""
        b = Bucket(name, uuid, **options)
        self.doc["buckets"].append(b.doc)
        return b


class Repo:
    def __init__(self, name, config=None):
        self.doc = {"name": name, "config": config if config is not None else {}, "backups": []}

    def backup(self, time, **options):
        """options: version (7), complete (True; False partial; None no plan), cluster_uuid (None:
        no cluster config), version_file, info, name (instead of the time's)."""
        bk = Backup(time, **options)
        self.doc["backups"].append(bk.doc)
        return bk


class Archive:
    """Builder: Archive().repo("r").backup("2024-03-05T14:07:09Z").bucket("b", uuid, ...), then
    write(path)."""

    def __init__(self, **options):
        self.layout = {"archive": options, "repos": []}

    def repo(self, name, config=None):
        r = Repo(name, config)
        self.layout["repos"].append(r.doc)
        return r

    def write(self, path):
        return write_archive(path, self.layout)
