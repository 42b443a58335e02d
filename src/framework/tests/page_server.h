/*
 * Each port has a listening socket and a thread that handles one connection at a time: it reads
 * the request headers, looks up the path, writes the whole answer and closes. The tables of pages
 * and delays are complete before the first thread starts and do not change later, so they are read
 * without a lock. A port that cannot be bound is skipped and shows only in ok().
 */
#pragma once
// A small HTTP server for the webview tests: fixed pages by path on loopback ports, one
// thread per port, every answer "Connection: close". The tests run in a private network
// namespace, so the application's own port is free for it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace orvo_desktop::testing {

class PageServer {
 public:
  // path (without query) -> HTML text
  // Paths in `slow` are answered only after that many milliseconds.
  PageServer(std::map<std::string, std::string> pages, std::vector<int> ports,
             std::map<std::string, int> slow = {})
      : pages_(std::move(pages)), slow_(std::move(slow)) {
    for (int port : ports) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      // The server closes its connections itself, which can leave the port in TIME_WAIT; this
      // option lets a later server bind it all the same.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        ok_ = false;
        continue;
      }
      fds_.push_back(fd);
      // The members serve() reads are initialised before the constructor body runs. The thread
      // gets its own copy of fd, as fds_ may still grow.
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  ~PageServer() {
    stopping_ = true;
    // Shutdown makes a blocked accept4 return, and the flag set before it tells the thread to
    // stop. The sockets are closed after the joins, so their numbers cannot be reused while a
    // thread still accepts on them.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  bool ok() const { return ok_; }

 private:
  void serve(int listener) {
    while (!stopping_) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::string request;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers, or until the peer closes.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string path;
      if (auto sp = request.find(' '); sp != std::string::npos) {
        // For "GET /tray.html?x=1", sp is 3 and end is 14, which leaves the ten characters of
        // /tray.html.
        const auto end = request.find_first_of(" ?", sp + 1);
        path = request.substr(sp + 1, end - sp - 1);
      }
      // The delay holds this port's only thread, so other requests to the same port wait too,
      // while other ports go on answering.
      if (auto delay = slow_.find(path); delay != slow_.end())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
      auto it = pages_.find(path);
      const std::string body = it == pages_.end() ? "not found" : it->second;
      const char* type = path.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
      std::string answer = std::string("HTTP/1.1 ") +
                           (it == pages_.end() ? "404 Not Found" : "200 OK") +
                           "\r\nContent-Type: " + type +
                           "\r\nCache-Control: no-store"
                           "\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      std::size_t sent = 0;
      // write may take only part of the answer, so it is repeated from where it stopped.
      while (sent < answer.size()) {
        const ssize_t n = write(c, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      close(c);
    }
  }

  std::map<std::string, std::string> pages_;
  std::map<std::string, int> slow_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  // Atomic because the destroying thread sets it while the serving threads read it.
  std::atomic<bool> stopping_{false};
  bool ok_ = true;
};

}  // namespace orvo_desktop::testing
