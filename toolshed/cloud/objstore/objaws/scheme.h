// Address patterns of the AWS object-store module. The client itself lives elsewhere; this holds
// only the pattern the backup module's object-store start-up uses. Compiled once on first use;
// the returned pattern is immutable and safe to share between threads.
#pragma once

namespace re2 {
class RE2;
}

namespace toolshed::cloud::objstore::objaws {

// "^([^:]+)://": group 1 is the scheme of a URL-like path ("s3" of "s3://bucket/key").
const re2::RE2& SchemeRE();

}  // namespace toolshed::cloud::objstore::objaws
