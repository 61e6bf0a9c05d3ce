// Names the cases of a parametrised suite after their `name` field:
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, ::testing::Values(...), CaseName());
// Without a generator GoogleTest names a case by its index, or by the raw bytes of a parameter
// it cannot print, which change from run to run; ctest lists and reruns the cases by these names.
#pragma once

#include <gtest/gtest.h>

#include <string>

struct CaseName {
  // GoogleTest takes only [A-Za-z0-9_] in a name, so every other byte becomes '_': the name
  // "a higher score replaces" reads a_higher_score_replaces. GoogleTest itself refuses, when the
  // test program starts, an empty name or one that two cases of a suite share.
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name(info.param.name);
    for (char& ch : name) {
      const bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
      if (!kept) ch = '_';
    }
    return name;
  }
};
