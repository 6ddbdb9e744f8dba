#pragma once

#include <streambuf>
#include <string>

namespace vorlik {

// A buffered output stream buffer over a file descriptor that remembers the
// first failed write (a full disk, a closed pipe) instead of losing it: the
// caller asks error() once output is flushed. After a failure further output
// is dropped.
class FdOutBuf final : public std::streambuf {
 public:
  explicit FdOutBuf(int fd);
  FdOutBuf(const FdOutBuf&) = delete;
  FdOutBuf& operator=(const FdOutBuf&) = delete;
  ~FdOutBuf() override;

  // The errno of the first failed write; 0 when every write so far succeeded.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  bool drain();
  bool writeOut(const char* data, size_t size);

  int fd_;
  int error_ = 0;
  std::string buffer_;
};

}  // namespace vorlik
