// A file descriptor owned by one scope: closed when the scope ends, however it ends.
#pragma once

#include <unistd.h>

namespace os {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close succeeded (it reports delayed write errors).
  bool Close() { return close(Release()) == 0; }

 private:
  int fd_;
};

}  // namespace os
