// The test's own hold on the test D2XX library: loading the same file as the link under test
// gives the same instance, so the test can steer its simulated sensor while the link uses it,
// and see what the link left behind after the link has gone.
#pragma once

#include <dlfcn.h>

#include <bit>
#include <stdexcept>
#include <string>

#include "tests/fake_d2xx/fake_d2xx_control.h"

namespace gyrovane::testing {

class FakeD2xx {
 public:
  explicit FakeD2xx(const std::string& path) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) throw std::runtime_error(dlerror());
    control_ = std::bit_cast<fake_d2xx::ControlFn>(dlsym(module_, fake_d2xx::kControlName));
    query_ = std::bit_cast<fake_d2xx::QueryFn>(dlsym(module_, fake_d2xx::kQueryName));
    if (control_ == nullptr || query_ == nullptr) throw std::runtime_error("not the test library");
    Control("reset");
  }
  ~FakeD2xx() { dlclose(module_); }
  FakeD2xx(const FakeD2xx&) = delete;
  FakeD2xx& operator=(const FakeD2xx&) = delete;

  void Control(const std::string& command) {
    if (control_(command.c_str()) != 0) throw std::runtime_error("refused: " + command);
  }
  long long Query(const std::string& question) { return query_(question.c_str()); }

 private:
  void* module_ = nullptr;
  fake_d2xx::ControlFn control_ = nullptr;
  fake_d2xx::QueryFn query_ = nullptr;
};

}  // namespace gyrovane::testing
