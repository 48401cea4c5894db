#pragma once
// For tests of deletes that race a swap: a folder outside the tree whose contents must
// survive, and a hook that swaps something in the moment a delete is about to open a folder.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "common/fs_tree_detail.h"
#include "common/paths.h"
#include "support/temp_dir.h"

namespace cvagent::test {

// A folder outside the tree under test, with contents that must survive every delete.
struct OutsideFolder {
  TempDir dir;
  OutsideFolder() {
    dir.WriteFile("keep.txt", "precious");
    dir.WriteFile(paths::Join("sub", "deep.txt"), std::string(1000, 'x'));
  }
  void ExpectIntact() const {
    EXPECT_EQ(ReadFileText(dir.Sub("keep.txt")), "precious");
    EXPECT_EQ(ReadFileText(dir.Sub(paths::Join("sub", "deep.txt"))), std::string(1000, 'x'));
  }
};

// Runs `swap` once, the moment RemoveTree is about to open the folder `at`.
class SwapHook {
 public:
  SwapHook(std::string at, std::function<void()> swap) {
    state() = State{std::move(at), std::move(swap), false};
    fs_tree_detail::gBeforeOpenFolder = [](const std::string& path) {
      State& s = state();
      if (path != s.at || s.fired) return;
      s.fired = true;
      s.swap();
    };
  }
  ~SwapHook() {
    fs_tree_detail::gBeforeOpenFolder = nullptr;
    state() = State{};
  }
  SwapHook(const SwapHook&) = delete;
  SwapHook& operator=(const SwapHook&) = delete;
  bool fired() const { return state().fired; }

 private:
  struct State {
    std::string at;
    std::function<void()> swap;
    bool fired = false;
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace cvagent::test
