#include "tools/tls-front/tls_front.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "tools/loopback/connect.h"
#include "tools/tls-front/relay.h"

namespace tools {

namespace {

std::string sslError(const std::string& what) {
  char text[256] = "";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return "tls-front: " + what + ": " + text;
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One accepted client and the thread that serves it; the destructor
// interrupts the session and joins the thread.
class Session {
 public:
  Session(SSL_CTX* ctx, files::Fd client, std::uint16_t upstream, std::atomic<std::uint64_t>& failed)
      : client_(std::move(client)), thread_([this, ctx, upstream, &failed] { run(ctx, upstream, failed); }) {}
  ~Session() {
    interrupt();
    thread_.join();
  }
  bool finished() const { return finished_.load(); }

 private:
  void interrupt() {
    std::lock_guard lock(mu_);
    if (client_) ::shutdown(client_.get(), SHUT_RDWR);
    if (upstream_) ::shutdown(upstream_.get(), SHUT_RDWR);
  }

  // Runs on the session's thread.
  void run(SSL_CTX* ctx, std::uint16_t upstreamPort, std::atomic<std::uint64_t>& failed) {
    // OpenSSL writes to the socket with write(): a client that went away
    // must end this session with EPIPE, not the process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_ptr<SSL, SslDeleter> tls(SSL_new(ctx));
    if (tls && SSL_set_fd(tls.get(), client_.get()) == 1 && SSL_accept(tls.get()) == 1) {
      files::Fd up = connectLoopback(upstreamPort);
      {
        std::lock_guard lock(mu_);
        upstream_ = std::move(up);
      }
      if (upstream_) {
        nonBlocking(client_.get());
        nonBlocking(upstream_.get());
        relay(tls.get(), client_.get(), upstream_.get());
      }
    } else {
      failed.fetch_add(1);
    }
    ERR_clear_error();
    tls.reset();
    std::lock_guard lock(mu_);
    client_.reset();
    upstream_.reset();
    finished_.store(true);
  }

  std::mutex mu_;  // guards client_ and upstream_ against interrupt()
  files::Fd client_;
  files::Fd upstream_;
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last, so that it starts on a complete object
};

}  // namespace

void TlsFront::CtxDeleter::operator()(void* ctx) const { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

TlsFront::TlsFront(TlsFrontOptions options) : options_(std::move(options)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error(sslError("SSL_CTX_new"));
  ctx_.reset(ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1)
    throw std::runtime_error(sslError("certificate " + options_.certFile));
  if (SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error(sslError("key " + options_.keyFile));
  if (!options_.clientCaFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, options_.clientCaFile.c_str(), nullptr) != 1)
      throw std::runtime_error(sslError("client CA " + options_.clientCaFile));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // A write that could not finish is retried from where the data now is.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The sessions belong to the accept thread: its end joins them all.
  auto sessions = std::make_shared<std::list<std::unique_ptr<Session>>>();
  acceptor_ = std::make_unique<LoopbackAcceptor>(
      0,
      [this, sessions](files::Fd client) {
        sessions->remove_if([](const std::unique_ptr<Session>& s) { return s->finished(); });
        try {
          sessions->push_back(std::make_unique<Session>(static_cast<SSL_CTX*>(ctx_.get()), std::move(client),
                                                        options_.upstreamPort, failed_));
        } catch (const std::system_error&) {
          // No thread to be had: this client is dropped, the others go on.
        }
      },
      [sessions] { sessions->clear(); });
}

TlsFront::~TlsFront() { stop(); }

void TlsFront::stop() {
  if (acceptor_) acceptor_->stop();
}

}  // namespace tools
