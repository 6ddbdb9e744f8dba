/*
 * Buffers stream output 64 KiB at a time and writes it to a descriptor, retrying interrupted and
 * partial writes and keeping the first errno. Once that is set, later writes are dropped while the
 * stream still reports success.
 */
#include "util/fd_stream.h"

#include <unistd.h>

#include <cerrno>

namespace vorlik {
namespace {

constexpr size_t kBufferSize = size_t{64} * 1024;

}  // namespace

FdOutBuf::FdOutBuf(int fd) : fd_(fd) {
  buffer_.resize(kBufferSize);
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdOutBuf::~FdOutBuf() {
  drain();
}

bool FdOutBuf::writeOut(const char* data, size_t size) {
  while (size > 0 && error_ == 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error_ = errno;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return error_ == 0;
}

bool FdOutBuf::drain() {
  bool ok = writeOut(pbase(), static_cast<size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return ok;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type ch) {
  // A failure is remembered, not reported through the stream: the stream
  // would stop accepting output, and the run would end without saying why.
  drain();
  // After drain the buffer is empty again, so one character always fits; an end-of-file argument
  // only flushes.
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

int FdOutBuf::sync() {
  drain();
  return 0;
}

std::streamsize FdOutBuf::xsputn(const char* s, std::streamsize n) {
  auto size = static_cast<size_t>(n);
  // A chunk at least as large as the buffer goes straight out, after the buffered bytes, so their
  // order holds.
  if (size >= buffer_.size()) {
    drain();
    writeOut(s, size);
    return n;
  }
  if (static_cast<size_t>(epptr() - pptr()) < size) {
    drain();
  }
  traits_type::copy(pptr(), s, size);
  pbump(static_cast<int>(size));
  return n;
}

}  // namespace vorlik
