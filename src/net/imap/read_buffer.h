// The bytes an IMAP session has read from the server and not yet framed into responses: a byte
// buffer that grows through realloc, so that a large buffer (a message of hundreds of megabytes
// arriving as one literal) grows in place, the C library moving its pages, instead of being
// copied into a new allocation that would for a moment hold the response twice.
//
// Thread contract: none; owned and used by one session.
#pragma once

#include <cstddef>

namespace tavrin::net::imap {

class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept;
  ReadBuffer& operator=(ReadBuffer&& other) noexcept;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Makes the capacity exactly `capacity` when it is larger than the current one; never shrinks.
  // Throws std::bad_alloc when the memory cannot be had.
  void reserve(std::size_t capacity);
  // Sets the size; the bytes added are unspecified. Grows the capacity to `size` when needed.
  void resize(std::size_t size);
  // Drops the first `count` bytes (at most size()), moving the rest to the front.
  void erase_front(std::size_t count);
  // Size 0; the capacity stays.
  void clear() { size_ = 0; }
  // Gives back the capacity beyond the size (all of it when the buffer is empty).
  void shrink_to_fit();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tavrin::net::imap
