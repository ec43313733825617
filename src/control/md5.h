// MD5 sums as the heartbeat server writes them: 32 lower-case hexadecimal digits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace control {

// MD5 of the whole file at path; the error names what failed (open or read).
[[nodiscard]] std::expected<std::string, std::string> FileMd5Hex(const std::string& path);
// MD5 of bytes already in memory.
[[nodiscard]] std::string Md5Hex(std::string_view bytes);

}  // namespace control
