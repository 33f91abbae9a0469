#include "backup/internal/value/transfer.h"

#include <algorithm>

namespace backup::value {

std::string_view StorageType::String() const {
  if (*this == StorageTypeSQLite) return "SQLite";
  if (*this == StorageTypeThrenn) return "Threnn";
  return "Unknown storage type";
}

std::string_view StorageType::Extension() const { return *this == StorageTypeSQLite ? ".sqlite" : ".threnn"; }

base::Result<StorageType> ParseStorageType(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "threnn") return StorageTypeThrenn;
  if (lower == "sqlite") return StorageTypeSQLite;
  return std::unexpected(ErrUnknownStorageType);
}

}  // namespace backup::value
