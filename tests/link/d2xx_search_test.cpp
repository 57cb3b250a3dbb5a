// The vendor library by its name alone, found by the dynamic loader's standard search (this
// program runs with LD_LIBRARY_PATH naming the test library's folder, as an install in a
// non-standard place would be configured).
#include <gtest/gtest.h>

#include "link/d2xx_link.h"
#include "sensor/backends.h"
#include "tests/link/fake_d2xx_handle.h"

namespace gyrovane::testing {
namespace {

TEST(D2xxSearch, TheLibraryIsFoundByName) {
  link::D2xxLink l;
  ASSERT_TRUE(l.Load()) << l.LastError();
  std::unique_ptr<link::Port> h;
  ASSERT_EQ(l.Open("GV000002", &h), link::status::kOk);
  EXPECT_EQ(h->Close(), link::status::kOk);
}

TEST(D2xxSearch, AutoChoosesTheLibraryFoundByName) {
  sensor::BackendOptions o;
  o.serial_directory = "/nonexistent-gyrovane-dir";
  const auto chosen = sensor::MakeLink(link::Backend::Auto, o);
  EXPECT_EQ(chosen.backend, link::Backend::D2xx);
  EXPECT_EQ(chosen.passed_over, "");
  EXPECT_EQ(chosen.link->ListDevices().size(), 2u);
}

}  // namespace
}  // namespace gyrovane::testing
