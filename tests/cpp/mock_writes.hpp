// What a session wrote to the in-memory transport, chunk by chunk, as text: the fixtures that sit
// behind it all answer "what went out" the same way.
#pragma once

#include <string>
#include <vector>

#include "grbl/transport/mock.hpp"

namespace emberlink::testing {

inline std::vector<std::string> written_chunks(const grbl::transport::MockInner& inner) {
  std::vector<std::string> out;
  for (auto& c : inner.sent()) out.emplace_back(c.begin(), c.end());
  return out;
}

}  // namespace emberlink::testing
