// Collects what the code under test prints through the console sink, for the life of the object.
#pragma once

#include <mutex>
#include <string>

#include "core/console.h"

namespace vexa::testing {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    previous_ = core::setConsoleSink([this](core::ConsoleStream stream, std::string_view text) {
      std::lock_guard lock(mu_);
      (stream == core::ConsoleStream::Out ? out_ : err_).append(text);
    });
  }
  ~ConsoleCapture() { core::setConsoleSink(std::move(previous_)); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::string out_, err_;
  core::ConsoleSink previous_;
};

}  // namespace vexa::testing
