// patch::Bytes: the byte buffer of the patcher (item data, decoded entries, old and new files).
//
// Unlike std::vector it can be sized without touching its memory: assign_zeros takes zeroed
// memory from calloc, whose large blocks come straight from the system as untouched zero pages.
// A size declared by an archive therefore costs only the bytes really produced, and a corrupt
// archive declaring 4 GiB does not make the process write 4 GiB of zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace patch {

class Bytes {
 public:
  Bytes() = default;
  template <class It>
  Bytes(It first, It last) {
    resize(static_cast<std::size_t>(last - first));
    std::size_t i = 0;
    for (It it = first; it != last; ++it) data_[i++] = static_cast<std::uint8_t>(*it);
  }
  Bytes(const Bytes& other) : Bytes(other.begin(), other.end()) {}
  Bytes& operator=(const Bytes& other) {
    if (this != &other) *this = Bytes(other);
    return *this;
  }
  Bytes(Bytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Bytes() { std::free(data_); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  // Replaces the content by n zero bytes. Throws std::bad_alloc.
  void assign_zeros(std::size_t n) {
    std::free(std::exchange(data_, nullptr));
    size_ = 0;
    if (n == 0) return;
    data_ = static_cast<std::uint8_t*>(std::calloc(n, 1));
    if (!data_) throw std::bad_alloc();
    size_ = n;
  }

  // Sets the size to n, keeping the first bytes; bytes added are unspecified. Throws
  // std::bad_alloc.
  void resize(std::size_t n) {
    if (n == 0) {
      std::free(std::exchange(data_, nullptr));
      size_ = 0;
      return;
    }
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, n));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    size_ = n;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace patch
