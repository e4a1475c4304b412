// The fuzz targets kept in the tree. Each harness file defines one target:
//
//   TV_FUZZ_TARGET(name) { ... `data`, `size` ...; return 0; }
//
// Built for fuzzing (TAVRIN_FUZZ_ENTRY, the `fuzz` preset with clang and libFuzzer) the body
// becomes LLVMFuzzerTestOneInput of the executable fuzz_<name>. Built otherwise (GCC, every CI
// run) it is registered under its name, and the replay test feeds it every file of
// fuzz/corpus/<name>/ and fuzz/findings/<name>/, so a fault fuzzing once found stays mended.
//
// A harness states what must hold for every input with `check`; a broken one aborts, which both
// libFuzzer and the replay test report with the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;
  Entry entry = nullptr;
};

// Every target registered in this executable, in registration order (empty in a fuzz build).
std::vector<Target>& targets();

struct Registrar {
  Registrar(std::string_view name, Entry entry) { targets().push_back({name, entry}); }
};

// Names the input being replayed in the message of a failed check.
void set_current_input(std::string name);

// Prints "fuzz check failed: <what>" (and the replayed input's name) and aborts.
[[noreturn]] void fail(std::string_view what);
inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// Reads a fuzz input from the front: single bytes for choices, then text.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 when none is left.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next `separator` byte (dropped) or to the end.
  std::string_view until(char separator) {
    std::size_t at = rest_.find(separator);
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }
  std::string_view rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace tavrin::fuzz

#ifdef TAVRIN_FUZZ_ENTRY
#define TV_FUZZ_TARGET(name)                                                          \
  static int tv_fuzz_##name(const std::uint8_t* data, std::size_t size);              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return tv_fuzz_##name(data, size);                                                \
  }                                                                                   \
  static int tv_fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define TV_FUZZ_TARGET(name)                                                                  \
  static int tv_fuzz_##name(const std::uint8_t* data, std::size_t size);                      \
  static const ::tavrin::fuzz::Registrar tv_fuzz_registrar_##name(#name, &tv_fuzz_##name); \
  static int tv_fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
