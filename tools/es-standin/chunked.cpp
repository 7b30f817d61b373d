/*
 * Decodes chunked transfer coding one state at a time, copying chunk data in blocks and reading
 * the framing around it byte by byte. State, digit count and remaining length live in the object,
 * so input may be cut anywhere, even between a CR and its LF.
 */
#include "tools/es-standin/chunked.h"

#include "tools/es-standin/hex.h"

#include <algorithm>

namespace tools {

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, size_t& used, std::string& out) {
  size_t i = 0;
  // used stops before the offending byte; data decoded earlier stays in out.
  auto fail = [&] {
    used = i;
    return Status::invalid;
  };
  while (i < in.size()) {
    if (state_ == State::done) break;
    char c = in[i];
    switch (state_) {
      case State::size: {
        int v = hexValue(c);
        if (v >= 0) {
          if (++digits_ > 15) return fail();  // no body of ours comes near 2^60 bytes
          // Hexadecimal, high digit first: "1a" gives 1, then 1 * 16 + 10 = 26.
          remaining_ = remaining_ * 16 + std::uint64_t(v);
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::extension;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::sizeLf;
        } else {
          return fail();
        }
        ++i;
        break;
      }
      case State::extension:
        if (c == '\r') state_ = State::sizeLf;
        ++i;
        break;
      case State::sizeLf:
        if (c != '\n') return fail();
        // A chunk of size zero ends the data, and trailers or the final CRLF follow.
        state_ = remaining_ == 0 ? State::trailerStart : State::data;
        ++i;
        break;
      case State::data: {
        size_t n = size_t(std::min<std::uint64_t>(remaining_, in.size() - i));
        out.append(in.data() + i, n);
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::dataCr;
        break;
      }
      case State::dataCr:
        if (c != '\r') return fail();
        state_ = State::dataLf;
        ++i;
        break;
      case State::dataLf:
        if (c != '\n') return fail();
        // remaining_ has already counted down to 0, so just the digit count needs a reset.
        state_ = State::size;
        digits_ = 0;
        ++i;
        break;
      case State::trailerStart:
        state_ = c == '\r' ? State::finalLf : State::trailer;
        ++i;
        break;
      case State::trailer:
        if (c == '\n') state_ = State::trailerStart;
        ++i;
        break;
      case State::finalLf:
        if (c != '\n') return fail();
        state_ = State::done;
        ++i;
        break;
      case State::done:
        break;
    }
  }
  used = i;
  return state_ == State::done ? Status::done : Status::more;
}

}  // namespace tools
