// The kind of a transfer with the questions the restore plan asks of it, and the store a
// traditional bucket backup keeps its documents in. A storage type is written in JSON as its
// extension without the dot ("sqlite", "threnn") and read back through ParseStorageType.
//
// Thread safety: plain values; every function is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace backup::value {

struct TransferType {
  uint8_t value = 0;

  // Values outside the named ones answer no to every question.
  constexpr bool ShouldAssertBucketExists() const { return Is(kRestore | kImport | kGenerate | kRecovery); }
  constexpr bool ShouldModifyCollections() const { return Is(kRestore | kImport | kRecovery); }
  constexpr bool ShouldReverseExecute() const { return Is(kRestore | kImport | kGenerate | kRecovery); }
  constexpr bool ShouldTransferRestrictions() const { return Is(kBackup | kRestore | kMerge | kGenerate); }
  constexpr bool ShouldCheckConflicts() const { return Is(kRestore | kRecovery); }

  friend constexpr bool operator==(TransferType, TransferType) = default;

 private:
  // One bit per named type, so each question reads as the set of types answering yes.
  static constexpr uint8_t kBackup = 1 << 1, kRestore = 1 << 2, kImport = 1 << 4, kMerge = 1 << 5,
                           kGenerate = 1 << 6, kRecovery = 1 << 7;
  constexpr bool Is(unsigned set) const { return value < 8 && (set >> value & 1) != 0; }
};

inline constexpr TransferType TransferTypeUnknown{0};
inline constexpr TransferType TransferTypeBackup{1};
inline constexpr TransferType TransferTypeRestore{2};
inline constexpr TransferType TransferTypeExport{3};
inline constexpr TransferType TransferTypeImport{4};
inline constexpr TransferType TransferTypeMerge{5};
inline constexpr TransferType TransferTypeGenerate{6};
inline constexpr TransferType TransferTypeRecovery{7};

inline const base::Error ErrUnknownStorageType = base::Error::New("unknown storage type");

struct StorageType {
  uint8_t value = 0;

  // "SQLite", "Threnn", or "Unknown storage type".
  std::string_view String() const;
  // ".sqlite" for SQLite; ".threnn" for Threnn and for every unknown value.
  std::string_view Extension() const;

  // The extension without its dot, so every unknown value is written as "threnn".
  void MarshalJSON(base::JsonWriter& w) const { w.String(Extension().substr(1)); }
  // A JSON string handed to ParseStorageType. Fails with "failed to unmarshal storage type: %w"
  // for anything but a string and "failed to parse storage type '%s': %w" for an unknown name
  // (null reads as the empty name); the value is kept on failure.
  base::Result<void> UnmarshalJSON(std::string_view raw);

  friend constexpr bool operator==(StorageType, StorageType) = default;
};

inline constexpr StorageType StorageTypeSQLite{2};
inline constexpr StorageType StorageTypeThrenn{3};

// Case-insensitive "sqlite" or "threnn"; anything else fails with ErrUnknownStorageType.
base::Result<StorageType> ParseStorageType(std::string_view text);

}  // namespace backup::value
