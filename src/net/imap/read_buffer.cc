/*
 * Holds bytes in one `realloc`-managed block that a `ReadBuffer` owns alone, so moves hand the
 * block over and leave the source empty. `resize` grows it through `reserve`, `erase_front` drops
 * leading bytes but keeps the capacity, and `shrink_to_fit` gives spare memory back.
 */
#include "net/imap/read_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tavrin::net::imap {

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { std::free(data_); }

void ReadBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  void* grown = std::realloc(data_, capacity);
  // A failed `realloc` leaves the old block valid, so the buffer is unchanged when this throws.
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void ReadBuffer::resize(std::size_t size) {
  reserve(size);
  size_ = size;
}

void ReadBuffer::erase_front(std::size_t count) {
  // Also keeps `size_ - count` below from wrapping around.
  if (count >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_, data_ + count, size_ - count);
  size_ -= count;
}

void ReadBuffer::shrink_to_fit() {
  if (size_ == 0) {
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
    return;
  }
  if (size_ == capacity_) return;
  // A smaller block that cannot be had leaves the buffer as it is.
  if (void* shrunk = std::realloc(data_, size_)) {
    data_ = static_cast<char*>(shrunk);
    capacity_ = size_;
  }
}

}  // namespace tavrin::net::imap
