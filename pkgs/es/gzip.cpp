/*
 * Compresses a whole body with one zlib call into a buffer the object keeps, and hands out a view
 * of that buffer instead of a copy. The zlib state is created by the first compress call, not by
 * the constructor, so an object that never compresses holds none.
 */
#include "pkgs/es/gzip.h"

#include <cstdint>

#include "pkgs/text/format.h"

namespace es {
namespace {

// windowBits 15 with 16 added: a gzip header and trailer, not zlib's.
constexpr int kGzipWindow = 15 + 16;
constexpr int kMemLevel = 8;

}  // namespace

Gzip::Gzip(int level) : level_(level) {}

Gzip::~Gzip() {
  if (ready_) deflateEnd(&zs_);
}

// out is written only on success, and body is its own view, so a caller may pass one variable as
// both.
error::Error Gzip::compress(std::string_view body, std::string_view& out) {
  if (!ready_) {
    zs_ = z_stream{};
    const int rc = deflateInit2(&zs_, level_, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return error::Error(text::format("gzip: cannot set up the compressor (zlib %v)", rc));
    ready_ = true;
  } else if (deflateReset(&zs_) != Z_OK) {
    return error::Error("gzip: cannot reset the compressor");
  }
  // avail_in is narrower than size_t: the cast below would cut a larger size.
  if (body.size() > UINT32_MAX) return error::Error("gzip: a body of 4 GiB or more");
  // With room for the bound, one Z_FINISH call compresses all of it.
  const size_t bound = deflateBound(&zs_, uLong(body.size()));
  if (buf_.size() < bound) buf_.resize(bound);
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs_.avail_in = uInt(body.size());
  zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
  zs_.avail_out = uInt(buf_.size());
  const int rc = deflate(&zs_, Z_FINISH);
  if (rc != Z_STREAM_END) return error::Error(text::format("gzip: compression did not finish (zlib %v)", rc));
  out = std::string_view(buf_.data(), zs_.total_out);
  return {};
}

}  // namespace es
