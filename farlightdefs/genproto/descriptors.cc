#include "farlightdefs/genproto/descriptors.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "toolshed/utils/gzip/gzip.h"

namespace farlightdefs::genproto {
namespace {

// Compression cannot fail on an in-memory buffer but for lack of memory, which ends the process
// like every other allocation failure.
std::string Gzip(const std::string& in) {
  base::Result<std::string> out = toolshed::utils::gzip::Compress(in);
  if (!out) {
    fmt::print(stderr, "farlightdefs: {}\n", out.error().Message());
    std::abort();
  }
  return *std::move(out);
}

std::vector<int> MessagePath(const google::protobuf::Descriptor* message) {
  std::vector<int> path;
  for (auto* d = message; d != nullptr; d = d->containing_type()) path.push_back(d->index());
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

std::string_view GzippedFileDescriptor(const google::protobuf::FileDescriptor* file) {
  // Files of the generated pool live as long as the process; their compressed forms too. The map's
  // nodes do not move, so a view handed out stays valid.
  static std::mutex mu;
  static auto* made = new std::unordered_map<const google::protobuf::FileDescriptor*, std::string>;
  std::lock_guard lock(mu);
  auto it = made->find(file);
  if (it == made->end()) {
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    file->CopyJsonNameTo(&proto);
    it = made->emplace(file, Gzip(proto.SerializeAsString())).first;
  }
  return it->second;
}

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::Descriptor* message) {
  return {GzippedFileDescriptor(message->file()), MessagePath(message)};
}

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::EnumDescriptor* enumeration) {
  std::vector<int> path;
  if (enumeration->containing_type() != nullptr) path = MessagePath(enumeration->containing_type());
  path.push_back(enumeration->index());
  return {GzippedFileDescriptor(enumeration->file()), std::move(path)};
}

std::string EnumText(const google::protobuf::EnumDescriptor* enumeration, int number) {
  if (const auto* value = enumeration->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

}  // namespace farlightdefs::genproto
