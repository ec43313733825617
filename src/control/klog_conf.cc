#include "control/klog_conf.h"

#include <utility>

#include "core/log.h"
#include "core/mutex.h"

namespace control {

size_t KlogConfCache::UpdateKlogConfCache(const telvar3::KernelLogConfResponse& resp) {
  if (resp.klogconfs().empty()) {
    core::INFOF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
                resp.sessionid());
    return 0;
  }
  auto rules = std::make_shared<KlogConfList>();
  rules->reserve(static_cast<size_t>(resp.klogconfs_size()));
  for (const auto& r : resp.klogconfs()) {
    rules->push_back(KlogConf{r.id(), r.name(), r.content(), r.shortname()});
  }
  const size_t n = rules->size();
  core::WriterMutexLock lock(mu_);
  rules_ = std::move(rules);
  return n;
}

std::shared_ptr<const KlogConfList> KlogConfCache::Rules() const {
  core::ReaderMutexLock lock(mu_);
  return rules_;
}

}  // namespace control
