// The door of a WebSocket server's open(): a poll loop over the listener and the pending
// connections, and the addresses of the controller page.
#include "server/ws/door_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/panic.h"
#include "base/widget_registry.h"
#include "server/io/socket.h"
#include "server/ws/door.h"
#include "server/ws/http_head.h"

// environ is passed to posix_spawnp, so qrencode gets this process's environment.
extern char** environ;

namespace velto::server::ws {

namespace {

using Clock = std::chrono::steady_clock;

// One connection of the door: its request head as it comes, then its answer as it goes.
struct Pending {
  // The deadline is set when the connection is accepted, to now plus request_deadline. It covers
  // both reading the head and sending the whole answer.
  io::UniqueFd fd;
  Clock::time_point deadline;
  HttpHeadParser parser;
  // out holds the answer, and sent counts how much of it has gone. A partial send resumes from
  // sent on a later POLLOUT.
  std::string out;
  std::size_t sent = 0;
  // Once answered is set, the connection is polled for POLLOUT instead of POLLIN and no more of
  // its bytes are read.
  bool answered = false;
  bool upgrade = false;
};

// The answer to the head read so far, if it is complete or broken.
std::optional<DoorAnswer> answer_head(Pending& p, const char* data, std::size_t size,
                                      const DoorConfig& door) {
  // The parser is fed each read as it arrives. A result that is neither Done nor Failed means the
  // head is still incomplete, so nullopt keeps the connection reading.
  auto result = p.parser.feed(data, size);
  if (auto* done = std::get_if<HttpHeadParser::Done>(&result)) return answer(done->request, door);
  if (auto* failed = std::get_if<HttpHeadParser::Failed>(&result)) return answer_failure(*failed);
  return std::nullopt;
}

// Sends what is left of the answer without waiting: true once all of it went out.
// Throws nothing; a failure leaves `failed` set.
bool send_some(Pending& p, bool& failed) {
  while (p.sent < p.out.size()) {
    auto n = io::send_once(p.fd.get(), p.out.data() + p.sent, p.out.size() - p.sent, MSG_DONTWAIT);
    if (!n) {
      // EINTR retries at once. A would-block returns false without setting failed, so the send
      // resumes on the next writable poll.
      if (n.error().kind == io::IoErrorKind::Interrupted) continue;
      if (n.error().kind != io::IoErrorKind::WouldBlock) failed = true;
      return false;
    }
    p.sent += n.value();
  }
  return true;
}

// The admitted connection as the serving thread uses it: blocking, with the send timeout.
base::Result<io::UniqueFd, io::IoError> make_served(io::UniqueFd fd,
                                                    std::chrono::nanoseconds send_timeout) {
  // The socket was accepted with SOCK_NONBLOCK, and the flag is cleared here because the serving
  // thread uses blocking reads and sends.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return base::Err(io::IoError::from_errno(errno));
  }
  // For example, a 1.5 s timeout gives 1500000 µs, so tv_sec is 1 and tv_usec is 500000.
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(send_timeout).count();
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(usec / 1'000'000);
  timeout.tv_usec = static_cast<suseconds_t>(usec % 1'000'000);
  // SO_SNDTIMEO bounds each blocking send on the served socket by send_timeout.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return base::Err(io::IoError::from_errno(errno));
  }
  return fd;
}

// Prints the address as a terminal QR code when a person may be looking (standard output
// is a terminal) and `qrencode` is on PATH; nothing otherwise.
void print_qr_code(int out_fd, const std::string& url) {
  // Output that is not a terminal gets no code at all, and nothing is spawned.
  if (::isatty(out_fd) != 1) return;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return;
  ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child's standard output is out_fd through the dup2 action, and its errors go to /dev/null,
  // so a failing qrencode prints nothing.
  const char* argv[] = {"qrencode", "-t", "UTF8", "-m", "1", url.c_str(), nullptr};
  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, "qrencode", &actions, nullptr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // A spawn failure, such as qrencode not being on PATH, returns without a word.
  if (rc != 0) return;
  int status = 0;
  // The child is waited for, so the code is printed before anything that follows, and the wait is
  // retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// This returns true only for the IPv4 or IPv6 wildcard; any other family is treated as specific.
bool is_unspecified(const io::SocketAddress& a) {
  if (a.family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (a.family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr);
  }
  return false;
}

std::string url_for(const std::string& host, bool v6, uint16_t port, std::string_view token) {
  std::string url = "http://";
  url += v6 ? "[" + host + "]" : host;
  url += ":" + std::to_string(port) + "/#k=";
  url += token;
  return url;
}

}  // namespace

void DoorLoop::report_refusal(std::string_view why) {
  const auto now = Clock::now();
  // A refusal within kRefusalReportInterval of the last printed one is dropped; the first refusal
  // is always printed.
  if (last_report_ && now - *last_report_ < kRefusalReportInterval) return;
  last_report_ = now;
  std::string line = "velto_protocol: refused a controller: ";
  line += why;
  line += '\n';
  base::write_all_fd(config_.err_fd, line);
}

base::Result<io::UniqueFd, io::IoError> DoorLoop::admit(const io::UniqueFd& listener,
                                                        io::Waiter& waiter) {
  // The page address is announced only when the listener's local address can be read; otherwise
  // admitting goes on without it.
  if (auto bound = io::local_address(listener.get())) {
    const std::string url = controller_url(bound.value(), config_.token);
    base::write_all_fd(config_.out_fd, "velto_protocol: controller page at " + url + "\n");
    print_qr_code(config_.out_fd, url);
  }
  // Accepts are taken until none is waiting: the listener must not block.
  const int listener_flags = ::fcntl(listener.get(), F_GETFL);
  if (listener_flags < 0 || ::fcntl(listener.get(), F_SETFL, listener_flags | O_NONBLOCK) < 0) {
    return base::Err(io::IoError::from_errno(errno));
  }
  // The lambda defers to config_.widgets_json, so the list is built only when a request asks for
  // it.
  auto widgets = [this]() -> std::string { return config_.widgets_json(); };
  const DoorConfig door{config_.token, config_.page, widgets};
  // Pending connections live in a deque of at most kMaxPendingConnections. outcome stays empty
  // until a pass returns Over.
  std::deque<Pending> pending;
  std::optional<base::Result<io::UniqueFd, io::IoError>> outcome;

  // One pass over what poll found: Over when the wait is (outcome set), Interrupted when
  // a signal came.
  enum class Step { Again, Over, Interrupted };
  // Each pass polls the listener at fds[0] and each pending connection at fds[i + 1], handles what
  // poll reported, and then takes every waiting accept.
  auto step = [&]() -> Step {
    std::vector<pollfd> fds;
    fds.push_back({listener.get(), POLLIN, 0});
    auto earliest = std::optional<Clock::time_point>();
    for (const Pending& p : pending) {
      // A pending connection is polled for POLLIN until its head is answered and for POLLOUT
      // afterwards.
      fds.push_back({p.fd.get(), static_cast<short>(p.answered ? POLLOUT : POLLIN), 0});
      if (!earliest || p.deadline < *earliest) earliest = p.deadline;
    }
    int timeout_ms = -1;
    if (earliest) {
      // The poll waits until the earliest deadline, rounded up so it never wakes early. For
      // example, 2.3 ms left gives 3, and a past deadline gives 0. With nothing pending, -1 blocks
      // until the listener is ready.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
      timeout_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) return Step::Interrupted;
      outcome.emplace(base::Err(io::IoError::from_errno(errno)));
      return Step::Over;
    }
    const auto now = Clock::now();
    // The pending connections first, in the order polled: the listener may add to them.
    std::vector<bool> drop(pending.size(), false);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      const short revents = fds[i + 1].revents;
      // POLLHUP and POLLERR also lead to a recv, which then reports the close or the error.
      if (!p.answered && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t got = ::recv(p.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // 0 bytes means the peer closed, and any error other than would-block or EINTR also drops
        // the connection.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          drop[i] = true;
          continue;
        }
        if (got > 0) {
          if (auto a = answer_head(p, buffer, static_cast<std::size_t>(got), door)) {
            // A refusal is reported, rate-limited, but its response is still sent to the peer.
            if (!a->refusal.empty()) report_refusal(a->refusal);
            p.out = std::move(a->response);
            p.upgrade = a->upgrade;
            p.answered = true;
          }
        }
      }
      if (p.answered) {
        bool failed = false;
        // Once an upgrade answer has fully gone out, its socket becomes the outcome and the wait
        // ends. Every other pending connection is closed when the deque goes out of scope.
        if (send_some(p, failed)) {
          if (p.upgrade) {
            outcome.emplace(make_served(std::move(p.fd), config_.send_timeout));
            return Step::Over;
          }
          // An answer that is not an upgrade closes its connection once it has fully gone out.
          drop[i] = true;  // one request per connection
          continue;
        }
        if (failed) drop[i] = true;
      }
      // The deadline is checked after the work of this pass, so an answer that finished in this
      // pass is handled first.
      if (now >= p.deadline) drop[i] = true;
    }
    // Erasing from the back keeps the smaller indices still to be erased valid.
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (drop[i]) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if ((fds[0].revents & POLLIN) != 0) {
      for (;;) {
        // Each accepted socket is close-on-exec, so spawned children such as qrencode do not
        // inherit it, and it is non-blocking for the door's own reads and sends.
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR) return Step::Interrupted;
          // Nothing more waiting, or a connection that went before it was taken.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) {
            break;
          }
          outcome.emplace(base::Err(io::IoError::from_errno(errno)));
          return Step::Over;
        }
        // At the limit, the oldest pending connection is closed to make room for the new one.
        if (pending.size() == kMaxPendingConnections) pending.pop_front();
        pending.push_back(Pending{
            io::UniqueFd(fd), Clock::now() + config_.request_deadline, {}, {}, 0, false, false});
      }
    }
    return Step::Again;
  };

  // The callback returns true only on Over. On Interrupted it returns false and leaves outcome
  // unset.
  waiter.wait(std::nullopt, [&](std::optional<std::chrono::nanoseconds>) {
    // Signals are looked at between passes that poll found interrupted.
    for (;;) {
      const Step s = step();
      if (s != Step::Again) return s == Step::Over;
    }
  });
  // This assumes the wait ended through Over, the only case in which outcome is set.
  return std::move(*outcome);
}

std::vector<std::string> controller_urls(const io::SocketAddress& bound, std::string_view token) {
  const uint16_t port = bound.port();
  // A specific bound address gives exactly one URL, built from its own text form.
  if (!is_unspecified(bound)) {
    return {"http://" + bound.to_string() + "/#k=" + std::string(token)};
  }
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr) continue;
      if (it->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        // Every 127.x.x.x address is skipped, because loopback is added once below as 127.0.0.1.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        v4.push_back(url_for(host, false, port, token));
      } else if (it->ifa_addr->sa_family == AF_INET6 && bound.family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        // Loopback and link-local IPv6 addresses are skipped.
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
          continue;
        }
        char host[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        v6.push_back(url_for(host, true, port, token));
      }
    }
    ::freeifaddrs(list);
  }
  std::vector<std::string> urls = std::move(v4);
  urls.push_back(url_for("127.0.0.1", false, port, token));
  urls.insert(urls.end(), v6.begin(), v6.end());
  return urls;
}

std::string controller_url(const io::SocketAddress& bound, std::string_view token) {
  // front() is always valid, because controller_urls returns at least one URL.
  return controller_urls(bound, token).front();
}

std::string widgets_json(const std::vector<std::string>& keys) {
  // The set orders widgets by id, then by kind, and removes duplicate keys that yield the same
  // pair.
  std::set<std::pair<int, std::string>> widgets;
  for (const std::string& key : keys) {
    auto identity = base::extract_identity(key);
    // Keys with no identity are skipped, and so are kinds that base::is_widget_kind rejects.
    if (!identity) continue;
    auto [id, kind] = std::move(identity).value();
    if (base::is_widget_kind(kind)) widgets.emplace(id, std::move(kind));
  }
  std::string json = "[";
  for (const auto& [id, kind] : widgets) {
    if (json.size() > 1) json += ',';
    // Each widget becomes a two-element array. For example, id 3 with kind K gives ["K",3], and
    // entries are comma-separated, so no keys give "[]".
    json += "[\"" + kind + "\"," + std::to_string(id) + "]";
  }
  json += ']';
  return json;
}

}  // namespace velto::server::ws
