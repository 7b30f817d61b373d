/*
 * Runs one HTTP connection from its first request to its end. Each pass of the loop reads a head,
 * frames and reads the body, inflates it if needed, journals the request, waits out any hold or
 * delay, and then has the answer decided, built and sent. Bytes beyond the current request stay in
 * the input buffer for the next pass. Settings are a local copy that changes only at a refresh, so
 * a switch flipped midway does not affect a request between those points.
 */
#include "tools/es-standin/session.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "tools/es-standin/answer.h"
#include "tools/es-standin/bodies.h"
#include "tools/es-standin/chunked.h"
#include "tools/es-standin/content_encoding.h"
#include "tools/es-standin/decide.h"
#include "tools/es-standin/doc_id.h"
#include "tools/es-standin/http_head.h"
#include "tools/es-standin/in_buffer.h"
#include "tools/es-standin/respond.h"

namespace tools {

namespace {

// Tested only while the end of the head has not been found, to stop a head that never ends from
// filling memory.
constexpr size_t kMaxHead = 64 * 1024;
// What a chunked body may grow to before it is cut short with 413. One
// below it is read whole before a 413 for the switched limit, so that the
// answer reaches a client that sends to the end before it reads.
constexpr std::uint64_t kMaxBody = 100 * 1024 * 1024;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a vanished peer into an
// error return; otherwise SIGPIPE could end the whole process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// The last answer on a connection that cannot go on. Like Elasticsearch,
// only a malformed request gets a JSON body, not 413 or 431.
SessionEnd finalAnswer(int fd, int status, std::string_view reason = "malformed HTTP request") {
  std::string body;
  if (status == 400) body = errorBody(400, "illegal_argument_exception", reason);
  std::string out;
  appendAnswer(out, {status, body.empty() ? std::string_view() : kJsonType, false, ConnectionHeader::close},
               body);
  // The result is ignored because the connection ends either way.
  sendAll(fd, out);
  return SessionEnd::closed;
}

}  // namespace

// A peer that closes or fails in mid-request ends the session without an answer, while malformed
// or oversized input gets a last one first.
SessionEnd serve(int fd, Controls& controls, Journal& journal) {
  Settings settings;
  std::uint64_t seen = 0;
  InBuffer in;
  RequestHead head;
  IdGenerator ids;
  // Kept across requests so that their capacity is reused.
  std::string headText, chunkedBody, inflated, scratch, out;

  while (true) {
    size_t headSize;
    while ((headSize = headLength(in.pending())) == 0) {
      if (in.pending().size() > kMaxHead) return finalAnswer(fd, 431);
      if (in.fill(fd) <= 0) return SessionEnd::closed;
    }
    // The head is copied out so that its views survive the buffer's growth.
    headText.assign(in.pending().substr(0, headSize));
    // From here the buffer starts with the body, or with the next request if there is none.
    in.consume(headSize);
    if (!parseHead(headText, head)) return finalAnswer(fd, 400);

    controls.refresh(settings, seen);
    const Method method = methodOf(head.method);
    const Framing framing = framingOf(head);
    const bool chunked = framing.kind == Framing::Kind::chunked;
    // Comes before any body is read, so the journal gets an empty body for a request that is
    // reset.
    if (settings.reset && (!settings.resetOnly || *settings.resetOnly == method)) {
      journal.requestArrived(settings.record, head, {}, chunked);
      return SessionEnd::reset;
    }

    std::string_view body;
    size_t rawBodySize = 0;
    switch (framing.kind) {
      case Framing::Kind::none:
        break;
      case Framing::Kind::invalid:
        return finalAnswer(fd, 400);
      case Framing::Kind::length:
        // Checked before 100 Continue is sent, so a client that waits for it learns of the 413
        // without sending the body.
        if (framing.length > settings.maxContentLength) return finalAnswer(fd, 413);
        if (expectsContinue(head) && !sendAll(fd, kContinue)) return SessionEnd::closed;
        while (in.pending().size() < framing.length) {
          if (in.fill(fd) <= 0) return SessionEnd::closed;
        }
        rawBodySize = size_t(framing.length);
        // The body is a view into the buffer, so these bytes are consumed only after the answer
        // has been sent.
        body = in.pending().substr(0, rawBodySize);
        break;
      case Framing::Kind::chunked: {
        if (expectsContinue(head) && !sendAll(fd, kContinue)) return SessionEnd::closed;
        ChunkedDecoder decoder;
        chunkedBody.clear();
        while (true) {
          size_t used = 0;
          ChunkedDecoder::Status status = decoder.feed(in.pending(), used, chunkedBody);
          // Consumed even when the decoder is done, so that the buffer then starts at the next
          // request. rawBodySize stays 0 for this framing, and the consume at the end of the loop
          // removes nothing more.
          in.consume(used);
          if (status == ChunkedDecoder::Status::done) break;
          if (status == ChunkedDecoder::Status::invalid) return finalAnswer(fd, 400);
          if (chunkedBody.size() > kMaxBody) return finalAnswer(fd, 413);
          if (in.fill(fd) <= 0) return SessionEnd::closed;
        }
        if (chunkedBody.size() > settings.maxContentLength) return finalAnswer(fd, 413);
        body = chunkedBody;
        break;
      }
    }
    // Taken before inflating: a gzip body counts at its compressed size, without the chunk
    // framing.
    const size_t wireBytes = body.size();
    const bool gzip = gzipEncoded(head);
    if (gzip) {
      // The limit applies again to the inflated size, so a small compressed body can still get
      // 413.
      const Gunzip g = gunzip(body, settings.maxContentLength, inflated);
      if (g == Gunzip::tooLarge) return finalAnswer(fd, 413);
      if (g == Gunzip::invalid) {
        journal.requestArrived(settings.record, head, body, chunked, gzip, wireBytes);
        return finalAnswer(fd, 400, kNotGzipReason);
      }
      body = inflated;
    }
    // Journaled before the waits below, so a request shows up while its answer is still held.
    journal.requestArrived(settings.record, head, body, chunked, gzip, wireBytes);

    bool waited = false;
    // Hold and delay add up: the delay starts counting once the hold is over. Without a limit,
    // until stays empty and the wait has no deadline.
    if (settings.hold && settings.hold->method == method) {
      std::optional<Controls::Clock::time_point> until;
      if (settings.hold->limit) until = Controls::Clock::now() + *settings.hold->limit;
      controls.waitWhileHeld(settings.hold->id, until);
      waited = true;
    }
    if (settings.delay.count() > 0) {
      controls.pause(Controls::Clock::now() + settings.delay);
      waited = true;
    }
    if (waited) {
      if (controls.stopping()) return SessionEnd::closed;
      // Switches changed during the wait apply to this answer, though a new hold or delay does not
      // make it wait again.
      controls.refresh(settings, seen);
    }

    const RequestView view{method,
                           head.method,
                           head.target,
                           findHeader(head, "Authorization"),
                           findHeader(head, "Content-Type"),
                           body,
                           findHeader(head, "Accept")};
    const Decision decision = decide(view, settings);
    const bool keepAlive = keepsAlive(head);
    ConnectionHeader connection = ConnectionHeader::none;
    if (!keepAlive) {
      connection = ConnectionHeader::close;
    } else if (head.minorVersion == 0) {
      // HTTP/1.0 closes by default, so staying open has to be said; in 1.1 it is the default and
      // needs no header.
      connection = ConnectionHeader::keepAlive;
    }
    out.clear();
    respond(decision, view, settings, connection, controls, journal, ids, scratch, out);
    if (!sendAll(fd, out)) return SessionEnd::closed;
    in.consume(rawBodySize);
    if (!keepAlive) return SessionEnd::closed;
  }
}

}  // namespace tools
