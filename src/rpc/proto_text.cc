/*
 * Renders a protobuf message as one line of text, leaving out one top-level field by name.
 * RequestText walks the fields by reflection and writes names and braces itself, while the
 * library's printer renders the values.
 */
#include "rpc/proto_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <string_view>
#include <vector>

namespace rpc {
namespace {

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RequestText(const google::protobuf::Message& msg) {
  using google::protobuf::FieldDescriptor;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);

  // Printed field by field (in number order, like the printer itself) so the
  // token is never copied or rendered, not even into a temporary.
  const auto* refl = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are present, so unset fields and empty repeated ones add no text.
  refl->ListFields(msg, &fields);
  std::string out;
  std::string piece;
  auto sep = [&] {
    if (!out.empty()) out += ' ';
  };
  for (const FieldDescriptor* f : fields) {
    if (f->name() == "Token") continue;
    const int n = f->is_repeated() ? refl->FieldSize(msg, f) : 1;
    // Each element of a repeated field repeats the name: Ids holding 1 and 2 gives "Ids: 1 Ids:
    // 2".
    for (int i = 0; i < n; ++i) {
      sep();
      out += f->name();
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        const auto& sub =
            f->is_repeated() ? refl->GetRepeatedMessage(msg, f, i) : refl->GetMessage(msg, f);
        piece.clear();
        printer.PrintToString(sub, &piece);
        // A view into piece, so it must be used before piece changes. An empty submessage leaves
        // it empty and prints as "Name { }".
        std::string_view inner = TrimRight(piece);
        out += " {";
        if (!inner.empty()) {
          out += ' ';
          out += inner;
        }
        out += " }";
      } else {
        piece.clear();
        // The printer expects index -1 for a field that is not repeated.
        printer.PrintFieldValueToString(msg, f, f->is_repeated() ? i : -1, &piece);
        out += ": ";
        out += piece;
      }
    }
  }
  return out;
}

}  // namespace rpc
