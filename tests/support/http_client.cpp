/*
 * Drives one blocking IPv4 socket as an HTTP/1.1 client and builds Basic credentials. request()
 * connects when needed, writes everything through send_raw(), then read_response() parses the
 * answer out of buffer_, which fill() tops up from the socket and take_line() cuts at CRLF. Bytes
 * beyond one response stay in buffer_ for the next, so responses must be read in the order of
 * their requests. Socket errors and timeouts come back as strings in std::expected.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// read_response() stored the names in lower case, so only the name asked for is folded here.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (k == n) return v;
  return std::nullopt;
}

HttpClient::HttpClient(std::uint16_t port, std::string host)
    : host_(std::move(host)), port_(port) {}
HttpClient::~HttpClient() { close(); }

// Clears the buffer and eof_ with the socket, so leftovers of an old connection are not parsed as
// the next one's response. Does no harm when nothing is open.
void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  eof_ = false;
}

std::expected<void, std::string> HttpClient::connect() {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close(), which may change errno.
    std::string e = std::string("connect: ") + std::strerror(errno);
    close();
    return std::unexpected(e);
  }
  // Without TCP_NODELAY a small write can be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

std::expected<void, std::string> HttpClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) {
    if (auto c = connect(); !c) return c;
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // could end the test process. send() may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Does one poll and one recv. The timeout applies to each call, so a response that arrives in many
// pieces may take longer than timeout_ in total.
std::expected<void, std::string> HttpClient::fill() {
  if (fd_ < 0) return std::unexpected("not connected");
  if (eof_) return std::unexpected("connection closed by server");
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  // server_closed() compares against this exact text; change both together.
  if (r == 0) return std::unexpected("timed out waiting for the server");
  if (r < 0) return std::unexpected(std::string("poll: ") + std::strerror(errno));
  char buf[64 * 1024];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::unexpected(std::string("recv: ") + std::strerror(errno));
  if (n == 0) {
    // Stays set until close(), so later reads fail at once and request() knows to reconnect.
    eof_ = true;
    return std::unexpected("connection closed by server");
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return {};
}

// Returns the line without its CRLF and leaves what follows in buffer_: "a: b\r\nxyz" gives "a: b"
// and keeps "xyz".
std::expected<std::string, std::string> HttpClient::take_line() {
  for (;;) {
    const auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 2);
      return line;
    }
    if (auto f = fill(); !f) return std::unexpected(f.error());
  }
}

std::expected<HttpResponse, std::string> HttpClient::read_response(bool head_request,
                                                                   bool keep_interim) {
  for (;;) {
    HttpResponse r;
    auto status_line = take_line();
    if (!status_line) return std::unexpected(status_line.error());
    // "HTTP/1.1 200 OK"
    const auto sp1 = status_line->find(' ');
    if (sp1 == std::string::npos || !status_line->starts_with("HTTP/"))
      return std::unexpected("bad status line: " + *status_line);
    // For "HTTP/1.1 200 OK" sp1 is 8, so the number is read from index 9 and atoi stops at the
    // next space; sp2 is 12 and the reason starts at 13.
    r.status = std::atoi(status_line->c_str() + sp1 + 1);
    const auto sp2 = status_line->find(' ', sp1 + 1);
    if (sp2 != std::string::npos) r.reason = status_line->substr(sp2 + 1);
    for (;;) {
      auto line = take_line();
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      const auto colon = line->find(':');
      if (colon == std::string::npos) return std::unexpected("bad header line: " + *line);
      r.headers.emplace_back(lower(std::string_view(*line).substr(0, colon)),
                             trim(std::string_view(*line).substr(colon + 1)));
    }
    if (r.status >= 100 && r.status < 200) {
      if (keep_interim) return r;
      // The final response follows an interim one on the same connection, so parsing starts over
      // with a fresh HttpResponse.
      continue;
    }
    // These end at the empty line even if they carry a content-length; waiting for a body would
    // run into the timeout.
    if (head_request || r.status == 204 || r.status == 304) return r;
    if (auto te = r.header("transfer-encoding");
        te && lower(*te).find("chunked") != std::string::npos) {
      for (;;) {
        auto size_line = take_line();
        if (!size_line) return std::unexpected(size_line.error());
        // The size is hexadecimal and stoul stops at a ';', so "1a;x=y" gives 26 and the chunk
        // extension is ignored.
        const std::size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) {
          // trailers until the empty line
          for (;;) {
            auto t = take_line();
            if (!t) return std::unexpected(t.error());
            if (t->empty()) break;
          }
          return r;
        }
        // The extra 2 is the CRLF after the data. For "5\r\nhello\r\n" this waits for 7 bytes,
        // appends 5 and erases 7, leaving buffer_ at the next size line.
        while (buffer_.size() < size + 2)
          if (auto f = fill(); !f) return std::unexpected(f.error());
        r.body.append(buffer_, 0, size);
        buffer_.erase(0, size + 2);
      }
    }
    if (auto cl = r.header("content-length")) {
      const std::size_t len = std::stoul(*cl);
      while (buffer_.size() < len)
        if (auto f = fill(); !f) return std::unexpected(f.error());
      // Takes exactly len bytes, since fill() may already have read part of the next response.
      r.body = buffer_.substr(0, len);
      buffer_.erase(0, len);
      return r;
    }
    // delimited by the end of the connection
    while (fill()) {
    }
    r.body = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buffer_.clear();
    return r;
  }
}

std::expected<HttpResponse, std::string> HttpClient::request(std::string_view method,
                                                             std::string_view target,
                                                             const Headers& headers,
                                                             std::string_view body) {
  // The server may have closed a kept connection, but eof_ shows that only if an earlier read
  // noticed it.
  if (fd_ < 0 || eof_) {
    if (auto c = connect(); !c) return std::unexpected(c.error());
  }
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    const std::string n = lower(k);
    has_host = has_host || n == "host";
    // A caller's transfer-encoding also suppresses the automatic content-length; the body is then
    // sent as given, so it must already be encoded.
    has_length = has_length || n == "content-length" || n == "transfer-encoding";
    req.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_host)
    req.append("host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    req.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  if (auto s = send_raw(req); !s) {
    close();
    return std::unexpected(s.error());
  }
  auto r = read_response(method == "HEAD");
  if (!r) {
    // A failed exchange may leave half a response behind, which the next request would take for
    // its own answer.
    close();
    return r;
  }
  if (auto c = r->header("connection"); c && lower(*c) == "close") close();
  return r;
}

// Reads and keeps buffering until the stream ends, fails or stays silent for `timeout`. Only
// silence counts as still open; a reset connection counts as closed. The previous timeout is
// restored on the way out.
bool HttpClient::server_closed(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || eof_) return true;
  const auto saved = timeout_;
  timeout_ = timeout;
  for (;;) {
    auto f = fill();
    if (!f) {
      timeout_ = saved;
      return f.error() != "timed out waiting for the server";
    }
  }
}

std::string base64(std::string_view raw) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    // The casts to unsigned char keep bytes above 127 from sign-extending into their neighbours'
    // bits. Three bytes become four 6-bit indexes: "Man" gives "TWFu".
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) |
                       (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=": "M" becomes "TQ==",
  // "Ma" becomes "TWE=".
  if (i + 1 == raw.size()) {
    const unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == raw.size()) {
    const unsigned v =
        (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string basic_auth(std::string_view user, std::string_view password) {
  std::string raw(user);
  raw += ':';
  raw += password;
  return "Basic " + base64(raw);
}

}  // namespace support
