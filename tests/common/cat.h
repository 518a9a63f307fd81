// Joins strings for tests.
#pragma once

#include <string>
#include <string_view>

namespace qovtest {

// The pieces one after the other, built by appending: the optimised g++ 12 build
// misreads `"a" + std::to_string(n)` (a literal before a temporary string) as an
// overlapping copy and warns.
template <typename... Pieces>
std::string Cat(const Pieces&... pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ... + 0));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

}  // namespace qovtest
