// Object-name patterns of the GCP object-store module. The client itself lives elsewhere; this
// holds only the pattern the backup module's object-store start-up gathers with the archive's
// file-name patterns. Compiled once on first use; immutable and safe to share between threads.
#pragma once

namespace re2 {
class RE2;
}

namespace toolshed::cloud::objstore::objgcp {

// Names of the temporary part objects of a multipart upload: any text, "-mpu-", a UUID, "-", a
// UUID, end of name.
const re2::RE2& RegexUploadPart();

}  // namespace toolshed::cloud::objstore::objgcp
