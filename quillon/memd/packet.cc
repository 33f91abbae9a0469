/*
 * Renders a packet as multi-line debug text. Packet::String formats the fixed fields, runs key,
 * value and extras through HexDump, then appends text for optional frames that are set and closes
 * the brace opened at the start. HexDump ends its output with a newline, or returns nothing for no
 * bytes, so the Value and Extras labels follow a dump directly.
 */
#include "quillon/memd/packet.h"

#include <iterator>

#include <fmt/format.h>

namespace quillon::memd {

std::string HexDump(std::span<const uint8_t> b) {
  std::string out;
  auto it = std::back_inserter(out);
  // 20 bytes give two lines: offset 0 with 16 bytes, then offset 16 with 4 bytes and 12 blank
  // positions in both columns.
  for (std::size_t line = 0; line < b.size(); line += 16) {
    fmt::format_to(it, "{:4d}", line);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 0 || i == 8) out += ' ';
      if (line + i < b.size()) {
        fmt::format_to(it, " {:02X}", b[line + i]);
      } else {
        // Three spaces, the width of one formatted byte, keep the character column aligned on a
        // short last line.
        out += "   ";
      }
    }
    out += "  ";
    for (std::size_t i = 0; i < 16; ++i) {
      if (line + i >= b.size()) {
        out += ' ';
        continue;
      }
      const uint8_t c = b[line + i];
      out += c < 32 || c > 126 ? '.' : static_cast<char>(c);
    }
    out += '\n';
  }
  return out;
}

std::string Packet::String() const {
  // Doubled braces print as one. memd::String is qualified because the member String hides the
  // free functions here.
  std::string out = fmt::format(
      "memd.Packet{{Magic:0x{:02x}({}), Command:0x{:02x}({}), Datatype:0x{:02x}, Status:0x{:04x}({}), "
      "Vbucket:{}(0x{:04x}), Opaque:0x{:08x}, Cas: 0x{:08x}, CollectionID:{}(0x{:08x}), Barrier:{}\n"
      "Key:\n{}Value:\n{}Extras:\n{}",
      static_cast<unsigned>(magic), memd::String(magic), static_cast<unsigned>(command), Name(command), datatype,
      static_cast<unsigned>(status), memd::String(status), vbucket, vbucket, opaque, cas, collection_id,
      collection_id, barrier_frame.has_value(), HexDump(key.span()), HexDump(value.span()),
      HexDump(extras.span()));
  auto it = std::back_inserter(out);
  if (durability_level_frame) {
    fmt::format_to(it, "\nDurability Level: 0x{:02x}", static_cast<unsigned>(durability_level_frame->durability_level));
    // The timeout shows only together with a level, the frame it depends on.
    if (durability_timeout_frame) {
      fmt::format_to(it, "\nDurability Level Timeout: {}",
                     base::FormatDuration(durability_timeout_frame->durability_timeout));
    }
  }
  if (stream_id_frame) fmt::format_to(it, "\nStreamID: 0x{:02x}", stream_id_frame->stream_id);
  if (open_tracing_frame) fmt::format_to(it, "\nTrace Context:\n{}", HexDump(open_tracing_frame->trace_context.span()));
  if (server_duration_frame) {
    fmt::format_to(it, "\nServer Duration: {}", base::FormatDuration(server_duration_frame->server_duration));
  }
  if (user_impersonation_frame) fmt::format_to(it, "\nUser: {}", user_impersonation_frame->user.view());
  if (preserve_expiry_frame) out += "\nPreserve Expiry: true";
  if (!unsupported_frames.empty()) {
    out += "\nUnsupported frames:";
    for (const UnsupportedFrame& f : unsupported_frames) {
      fmt::format_to(it, "\nFrame type: {:02x}, data: {}", f.type, HexDump(f.data.span()));
    }
  }
  out += '}';
  return out;
}

}  // namespace quillon::memd
