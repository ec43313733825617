// Placeholder agent log: synchronous lines on standard error until the
// rotating file log lands.
#include "core/log.h"

#include <cstdio>

namespace core {

void InitLogger(const std::string&, const std::string&, const std::string&, int64_t,
                const std::string&) {}
void SetLogLevel(std::string_view) {}
bool LogEnabled(Level) { return true; }
void LogWrite(Level, std::string message) { std::fwrite(message.data(), 1, message.size(), stderr); }
void StdWrite(Level, std::string message) { std::fwrite(message.data(), 1, message.size(), stderr); }
void FlushLog(int) {}

}  // namespace core
