#pragma once
// The benches' stand-in for a browser: a TLS WebSocket client on plain OpenSSL with blocking calls. It copies what
// it sends and receives no more than the TLS library does, so that the time of a large request is the service's,
// not the client's: the payload of each frame goes from SSL_read straight to the end of its message.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "host-bench.h"

namespace vorn::bench {

class LeanClient {
 public:
  LeanClient() = default;
  LeanClient(const LeanClient&) = delete;
  LeanClient& operator=(const LeanClient&) = delete;
  ~LeanClient() {
    if (ssl_) SSL_shutdown(ssl_.get());
    if (socket_ >= 0) close(socket_);
  }

  // TCP to 127.0.0.1:16356, TLS (the service's certificate unchecked: the bench made it), then the opening
  // handshake with origin; true on "101".
  bool open(const QString& origin) {
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(16356);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    const int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_) return false;
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_) != 1 || SSL_connect(ssl_.get()) != 1) return false;
    const QByteArray handshake = vorn::test::RawClient::openingHandshake(origin.toUtf8());
    if (!write(handshake.constData(), static_cast<std::size_t>(handshake.size()))) return false;
    std::string answer;
    char octet = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < 8192) {
      if (!read(&octet, 1)) return false;
      answer += octet;
    }
    return answer.compare(0, 12, "HTTP/1.1 101") == 0;
  }

  // As a browser writes a long message: a piece of 1 MiB at a time.
  bool write(const char* data, std::size_t size) {
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < size;) {
      const int count = static_cast<int>(std::min(kPiece, size - at));
      const int written = SSL_write(ssl_.get(), data + at, count);
      if (written <= 0) return false;
      at += static_cast<std::size_t>(written);
    }
    return true;
  }

  // The next text message, its continuations joined onto it; false when the connection closed, failed, or a
  // frame other than a continuation, ping or pong came before the final one.
  bool readMessage(QByteArray* message) {
    message->clear();
    for (bool first = true;;) {
      unsigned char head[2];
      if (!read(head, 2)) return false;
      std::uint64_t length = head[1] & 0x7F;
      const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      unsigned char more[8];
      if (extra > 0) {
        if (!read(more, extra)) return false;
        length = 0;
        for (int i = 0; i < extra; ++i) length = (length << 8) | more[i];
      }
      const int opcode = head[0] & 0x0F;
      const bool control = opcode >= 0x8;
      if (opcode == 0x8 || (!control && opcode != (first ? 0x1 : 0x0))) return false;
      QByteArray dropped;
      QByteArray* into = control ? &dropped : message;  // ping, pong: allowed between fragments
      const int at = into->size();
      into->resize(at + static_cast<int>(length));
      if (!read(into->data() + at, length)) return false;
      if (control) continue;
      first = false;
      if ((head[0] & 0x80) != 0) return true;
    }
  }

 private:
  bool read(void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
      const int got = SSL_read(ssl_.get(), at, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (got <= 0) return false;
      at += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  int socket_ = -1;
  std::unique_ptr<SSL_CTX, FreeContext> context_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
};

}  // namespace vorn::bench
