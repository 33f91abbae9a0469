// The address pattern of a key kept in a key vault, for the cloud key method of repository
// encryption. Nothing in this system fetches such a key yet; the pattern is what would split a
// key URL into the vault to ask and the key to ask for.
//
// Compiled once, on first use, with leftmost-longest (POSIX) match semantics; immutable and safe
// to share between threads.
#pragma once

namespace re2 {
class RE2;
}

namespace backup::crypt::kms {

// "https://", a host holding the label "vault" followed by labels of lower-case letters, digits,
// "-" and ".", then "/keys/" and the key name, which ends the address and holds no "/".
// Group 1 is the vault's address up to and including the "/" before "keys/" (for example
// "https://backups.vault.example.net/"), group 2 the key name.
const re2::RE2& KeyVaultURLRE();

}  // namespace backup::crypt::kms
