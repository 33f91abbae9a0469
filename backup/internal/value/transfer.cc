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

base::Result<void> StorageType::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (auto r = base::Unmarshal(raw, text); !r)
    return std::unexpected(base::Errorf("failed to unmarshal storage type: {}", r.error()));
  auto parsed = ParseStorageType(text);
  if (!parsed) return std::unexpected(base::Errorf("failed to parse storage type '{}': {}", text, parsed.error()));
  *this = *parsed;
  return {};
}

}  // namespace backup::value
