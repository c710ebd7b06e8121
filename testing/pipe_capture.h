// Everything read from one pipe of a child process, on a thread of its own,
// so that the child never blocks on a full pipe; and waits for text to show.
// Header-only. The end-to-end tests read each of the program's output
// streams through one; the serve load run reads the program's standard
// error through one.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ferrylink::testing {

class Capture {
 public:
  // `patience` bounds every wait: far longer than any should take.
  explicit Capture(std::chrono::milliseconds patience = std::chrono::seconds(60)) : patience_(patience) {}

  // Reads `fd` to its end on a thread of its own, then closes it.
  void Start(int fd) {
    reader_ = std::thread([this, fd] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
          closed_ = true;
          cv_.notify_all();
          break;
        }
        text_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  void Join() {
    if (reader_.joinable()) reader_.join();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until `text` has appeared (true) or the pipe closed without it.
  bool WaitForText(const std::string& text) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, patience_, [&] { return text_.find(text) != std::string::npos || closed_; });
    return text_.find(text) != std::string::npos;
  }
  // Waits until `text` has appeared `n` times (true) or the pipe closed first.
  bool WaitForCount(const std::string& text, std::size_t n) const {
    auto count = [&] {
      std::size_t found = 0;
      for (auto at = text_.find(text); at != std::string::npos; at = text_.find(text, at + text.size())) ++found;
      return found;
    };
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, patience_, [&] { return count() >= n || closed_; });
    return count() >= n;
  }
  bool WaitForLines(std::size_t n) const {
    auto count = [&] { return static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')); };
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, patience_, [&] { return count() >= n || closed_; });
    return count() >= n;
  }

 private:
  const std::chrono::milliseconds patience_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace ferrylink::testing
