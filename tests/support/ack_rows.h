// Table rows for exports answered by a bare acknowledgement: the call, the exact texts it
// sends, the module's lines for the first text, the result and the pauses it makes (all 0 ms).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/scripted_module.h"

namespace tarnix::test {

struct AckRow {
  const char *name;
  std::function<int()> call;
  std::vector<std::string> sent;
  std::vector<std::string> answer;
  int result;
  uint64_t pauses;
};

/// Runs each row against a fresh scripted module.
inline void run_ack_rows(std::span<const AckRow> rows) {
  for (const AckRow &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedModule module;
    if (!row.sent.empty()) module.answer(row.sent[0], row.answer);
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(module.sent(), row.sent);
    EXPECT_EQ(module.pauses(), row.pauses);
    EXPECT_EQ(module.pauses_of(0), row.pauses);
  }
}

}  // namespace tarnix::test
