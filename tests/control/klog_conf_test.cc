/*
 * Checks how the cache turns a server answer into a rule list and what it keeps when an answer
 * brings no rules. Answer builds the protobuf message, UpdateKlogConfCache stores its rules and
 * returns how many it took, and Rules hands out the current list, which is compared with the
 * input, order included.
 */
#include "control/klog_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace control {
namespace {

using ::testing::HasSubstr;

telvar3::KernelLogConfResponse Answer(std::initializer_list<KlogConf> rules,
                                      std::string session = "s-1") {
  telvar3::KernelLogConfResponse resp;
  for (const auto& r : rules) {
    auto* c = resp.add_klogconfs();
    c->set_id(r.id);
    c->set_name(r.name);
    c->set_content(r.content);
    c->set_shortname(r.short_name);
    c->set_modifytime(1700000000);
  }
  resp.set_sessionid(std::move(session));
  return resp;
}

TEST(KlogConfCacheTest, StoresRulesInOrderAndKeepsThemWhenAnAnswerHasNone) {
  KlogConfCache cache;
  EXPECT_TRUE(cache.Rules()->empty());
  EXPECT_FALSE(cache.KlogConfInited());

  const KlogConfList three = {{3, "Out of memory", "", "oom"},
                              {1, "I/O error", "disk", "io"},
                              {2, "EXT4-fs error", "", "ext4"}};
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer({three[0], three[1], three[2]})), 3u);
  // Held across the later updates to show that an update swaps in a new list and does not edit
  // this one. Editing in place would change what a reader is still going through.
  auto held = cache.Rules();
  EXPECT_EQ(*held, three);

  auto& log = support::LogCapture::Get();
  const size_t mark = log.Mark();
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer({}, "s-empty")), 0u);
  EXPECT_EQ(*cache.Rules(), three);
  EXPECT_THAT(log.Since(mark),
              HasSubstr("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: "
                        "s-empty"));

  // A new answer replaces the list whole; a reader holding the old one still sees it intact.
  EXPECT_EQ(cache.UpdateKlogConfCache(Answer({{9, "panic", "", "panic"}})), 1u);
  EXPECT_EQ(*cache.Rules(), (KlogConfList{{9, "panic", "", "panic"}}));
  EXPECT_EQ(*held, three);
}

}  // namespace
}  // namespace control
