// Captures what the process writes to standard error (file descriptor 2)
// between construction and take().
#pragma once

#include <unistd.h>
#include <cstdio>
#include <string>

class stderr_capture {
 public:
  stderr_capture() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~stderr_capture() { take(); }
  std::string take() {
    if (!file_)
      return text_;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
      text_.append(buf, n);
    fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  FILE *file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};
