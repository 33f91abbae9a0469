// Descriptor helpers of the farlight protocol's generated code: the legacy descriptor access
// (a message's or enum's index path in its schema file, with that file's serialized descriptor
// compressed with gzip) and the text of an enum value.
//
// The generated code itself registers every schema file once, imports first, in protobuf's
// process-wide generated pool; these helpers only read that pool. The gzipped descriptor of a file
// is made once, on first use, and kept for the life of the process. All functions may be called
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class FileDescriptor;
// Declared as in protobuf's generated_enum_reflection.h; each generated header specialises it.
template <typename E>
const EnumDescriptor* GetEnumDescriptor();
}  // namespace google::protobuf

namespace farlightdefs::genproto {

struct LegacyDescriptor {
  // The schema file's serialized FileDescriptorProto, gzip-compressed; valid for the process.
  std::string_view gzipped_file;
  // One index per level of nesting: the top-level message's index in the file, then each nested
  // message's index in its parent, ending with the described message's or enum's own index.
  std::vector<int> path;
};

// The gzipped serialized descriptor of a schema file, made once per file.
std::string_view GzippedFileDescriptor(const google::protobuf::FileDescriptor* file);

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::Descriptor* message);
LegacyDescriptor LegacyDescriptorOf(const google::protobuf::EnumDescriptor* enumeration);

// The declared name of the value with this number, or the number in decimal when no value of the
// enum has it (an open enum keeps undeclared numbers; protobuf's own _Name gives empty text).
std::string EnumText(const google::protobuf::EnumDescriptor* enumeration, int number);

// The same for a generated enum type, whose header the caller includes.
template <typename E>
  requires std::is_enum_v<E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace farlightdefs::genproto
