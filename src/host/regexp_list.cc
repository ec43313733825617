#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "core/mutex.h"
#include "host/host_readers.h"
#include "host/host_readers_internal.h"

namespace host {
namespace {

// Compiled patterns by their text. The filters are tested every second with
// the same few patterns, and compiling costs far more than searching. An
// entry is shared so that a clear while another thread searches is harmless.
class PatternCache {
 public:
  std::shared_ptr<const RE2> Get(std::string_view pattern) {
    {
      core::ReaderMutexLock lock(mu_);
      auto it = cache_.find(pattern);
      if (it != cache_.end()) return it->second;
    }
    RE2::Options options;
    options.set_log_errors(false);
    auto re =
        std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    core::WriterMutexLock lock(mu_);
    auto it = cache_.find(pattern);
    if (it != cache_.end()) return it->second;  // another thread was first
    // Bounded: configurations hold a few dozen patterns; a cache this full
    // means the lists keep changing, and starting over is cheap.
    if (cache_.size() >= kMaxEntries) cache_.clear();
    cache_.emplace(std::string(pattern), re);
    if (!re->ok()) {
      // Logged when the pattern enters the cache: once per pattern text
      // (again only if the cache was emptied in between).
      core::ERRORF("[sys][CheckRegexpList] invalid pattern %s: %s, it matches nothing",
                   std::string(pattern), re->error());
    }
    return re;
  }

 private:
  static constexpr size_t kMaxEntries = 512;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  core::SharedMutex mu_;  // guards cache_
  std::unordered_map<std::string, std::shared_ptr<const RE2>, Hash, std::equal_to<>> cache_
      ABSL_GUARDED_BY(mu_);
};

PatternCache& Patterns() {
  static auto* cache = new PatternCache();  // never destroyed: readers may run at exit
  return *cache;
}

bool MatchesCompiled(std::string_view text, const RE2& re) {
  return re.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

bool Matches(std::string_view text, std::string_view pattern) {
  return MatchesCompiled(text, *Patterns().Get(pattern));
}

}  // namespace

bool CheckRegexpList(std::string_view text, std::span<const std::string> patterns, bool whitelist) {
  for (const std::string& pattern : patterns) {
    if (Matches(text, pattern)) return whitelist;
  }
  return !whitelist;
}

namespace readers_internal {

PatternList::PatternList(std::span<const std::string> patterns) {
  compiled_.reserve(patterns.size());
  for (const std::string& pattern : patterns) compiled_.push_back(Patterns().Get(pattern));
}

PatternList::~PatternList() = default;

bool PatternList::Check(std::string_view text, bool whitelist) const {
  for (const auto& re : compiled_) {
    if (MatchesCompiled(text, *re)) return whitelist;
  }
  return !whitelist;
}

}  // namespace readers_internal

}  // namespace host
