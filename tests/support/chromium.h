// Headless Chromium for tests: started on a port the browser picks itself on 127.0.0.1, with
// a fresh profile and background networking off, and stopped (by its process group) with the
// object. Starting one takes about a second, so a test program shares one per slot.
//   Chromium* chrome = sharedChromium(0);
//   if (chrome == nullptr) GTEST_SKIP() << chromiumMissing();
//   browser::Browser b(chrome->url());
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/subprocess.h"
#include "tests/support/test_env.h"

namespace vexa::testing {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

class Chromium {
 public:
  // Starts the browser and waits until its DevTools endpoint is known.
  [[nodiscard]] static core::Result<std::unique_ptr<Chromium>> Start();
  ~Chromium();

  // http://127.0.0.1:PORT, the address of its DevTools endpoint.
  const std::string& url() const { return url_; }

 private:
  Chromium() = default;
  TempDir profile_;
  std::unique_ptr<core::Process> process_;
  std::string url_;
};

// The browser of a slot, started on first use and stopped when the test program ends; nullptr
// when chromium is not installed (a failed start fails the calling test).
Chromium* sharedChromium(int slot);
// The skip message for machines without chromium.
std::string chromiumMissing();

}  // namespace vexa::testing
