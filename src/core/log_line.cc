/*
 * Builds a log line by appending to the caller's string, header first and message after it. Only
 * the date and time text of the last second is kept between calls, one copy per thread, so it
 * needs no lock.
 */
#include "core/log_line.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace core {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "[DEBUG]";
    case Level::kInfo:
      return "[INFO]";
    case Level::kWarn:
      return "[WARN]";
    case Level::kError:
      return "[ERROR]";
  }
  return "[INFO]";
}

void AppendHeader(std::string& out, std::chrono::system_clock::time_point t, Level level) {
  using namespace std::chrono;
  const int64_t us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t sec = us / 1000000;
  int64_t micros = us % 1000000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 us becomes second -1 and
  // 999999 micros.
  if (micros < 0) {
    micros += 1000000;
    --sec;
  }
  // localtime_r takes a process-wide lock; every line of one second shares
  // the same date and time text, so each thread formats it once per second.
  struct Cache {
    int64_t sec = INT64_MIN;
    char text[48];
    size_t len = 0;
  };
  thread_local Cache cache;
  if (cache.sec != sec) {
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&tt, &tm);
    auto r = fmt::format_to_n(cache.text, sizeof(cache.text), "[{}-{:02}-{:02} {:02}:{:02}:{:02}.",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
    // r.size is the untruncated length, so text must have room for the whole stamp; with a
    // four-digit year that is 21 characters.
    cache.len = r.size;
    cache.sec = sec;
  }
  out.append(cache.text, cache.len);
  char digits[8];
  char* end = digits + sizeof(digits);
  char* p = end;
  // Digits come out last first, and the loop runs at least once so that 0 gives "0".
  do {
    *--p = static_cast<char>('0' + micros % 10);
    micros /= 10;
  } while (micros > 0);
  out.append(p, end);
  out.append("] ");
  out.append(LevelName(level));
}

void AppendMessage(std::string& out, std::string_view message) {
  out.append(message);
  if (!message.empty() && message.back() != '\n') out.push_back('\n');
}

}  // namespace core
