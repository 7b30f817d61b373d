/*
 * Recognises a gzip request body by its header and inflates it in 16 KiB steps, giving up once the
 * output passes a limit.
 */
#include "tools/es-standin/content_encoding.h"

#include <zlib.h>

namespace tools {

bool gzipEncoded(const RequestHead& head) {
  const auto value = findHeader(head, "Content-Encoding");
  return value && (equalsIgnoreCase(*value, "gzip") || equalsIgnoreCase(*value, "x-gzip"));
}

Gunzip gunzip(std::string_view in, std::uint64_t limit, std::string& out) {
  out.clear();
  if (in.empty()) return Gunzip::ok;  // nothing to inflate, as the node's decoder sees it
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, so a zlib or raw deflate
  // body ends as invalid.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Gunzip::invalid;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  char buf[16384];
  Gunzip result = Gunzip::ok;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // The check follows the append, so out can end up to 16384 bytes past limit when tooLarge is
    // returned.
    if (out.size() > limit) {
      result = Gunzip::tooLarge;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) {
        result = Gunzip::invalid;
        break;
      }
      continue;
    }
    // Z_BUF_ERROR with input left means no progress: a body cut short.
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) {
      result = Gunzip::invalid;
      break;
    }
  }
  // The loop is left by break alone, so zlib's state is freed here whatever the result.
  inflateEnd(&zs);
  return result;
}

}  // namespace tools
