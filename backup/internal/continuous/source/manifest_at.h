// The two steps that build a bucket's collection manifest at the target time, apart from the scan.
//
// Thread safety: pure functions on the caller's manifest.
#pragma once

#include "backup/internal/continuous/destinations/metadata.h"
#include "backup/internal/value/document.h"
#include "backup/internal/value/manifest.h"
#include "base/error.h"

namespace backup::continuous::source {

// Applies one system event (a document of the system-event collection) to manifest. The event
// type is the LEB128 number at the start of the key (an empty key is type 0); a compressed value
// is inflated in place first. Creating what exists changes nothing; dropping what is missing
// fails. A value that does not verify, or a key whose type never ends, fails naming the seqno.
base::Result<void> MergeManifestAndSystemEvent(value::Manifest& manifest, value::Document& doc);

// A copy of manifest that holds exactly the open scopes and collections: scope changes keep the
// uid, each collection drop or creation adds one; an existing collection takes every field of the
// open one; an open collection whose scope is not there is ignored. manifest is left unchanged.
base::Result<value::Manifest> MergeManifestAndOpenScopeCollections(const value::Manifest& manifest,
                                                                   const destinations::OpenScopesCollections& open);

}  // namespace backup::continuous::source
