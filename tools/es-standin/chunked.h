#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// Decodes a chunked request body as its bytes arrive, in any split. Chunk
// extensions and trailers are read and dropped.
class ChunkedDecoder {
 public:
  enum class Status { more, done, invalid };

  // Takes bytes from the front of in, appends the decoded data to out and
  // sets used to the number of bytes taken. Stops at the end of the body,
  // so bytes of a following request stay unused.
  Status feed(std::string_view in, size_t& used, std::string& out);

 private:
  enum class State { size, extension, sizeLf, data, dataCr, dataLf, trailerStart, trailer, finalLf, done };
  State state_ = State::size;
  std::uint64_t remaining_ = 0;
  int digits_ = 0;
};

}  // namespace tools
