#pragma once

#include <cstddef>
#include <random>

namespace tools {

// Random document ids: 20 characters of URL-safe base64 (120 random bits),
// the form of the ids Elasticsearch chooses. One generator per thread.
class IdGenerator {
 public:
  static constexpr size_t kLength = 20;

  IdGenerator();
  void next(char (&out)[kLength]);

 private:
  std::mt19937_64 rng_;
};

}  // namespace tools
