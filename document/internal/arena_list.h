// ArenaList<T>: the growable array of the document containers (a map body's
// entries, a vector's elements). It behaves like a std::vector whose
// iterators are plain pointers, with one difference: its first storage may
// be room that a document reader carved from its value arena, sized exactly
// for what it read. The list never frees such room: the arena frees it with
// its last value, so such a list is only ever held by a container that is
// itself a value of that arena (the readers hand borrowed lists to nothing
// else). The first time the list grows past the room, it moves to a heap
// block of its own, as it does for every later growth. A list made by a
// builder starts on the heap.
//
// Sizes are 32-bit (over two billion elements is refused with
// std::bad_alloc, as running out of memory is), which keeps the list at 16
// bytes. One thread at a time, like the containers that hold it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace Quorvel::internal {

template <typename T>
class ArenaList {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  ArenaList() = default;
  ~ArenaList() { Destroy(); }
  ArenaList(ArenaList&& other) noexcept
      : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  ArenaList& operator=(ArenaList&& other) noexcept {
    if (this != &other) {
      ArenaList old(std::move(*this));
      swap(other);
    }
    return *this;
  }
  ArenaList(const ArenaList&) = delete;
  ArenaList& operator=(const ArenaList&) = delete;

  // A list of the count elements already constructed at room, which holds
  // exactly count and is not the list's to free.
  static ArenaList Borrow(T* room, size_t count) {
    ArenaList list;
    list.data_ = room;
    list.size_ = CheckedCount(count);
    list.capacity_ = list.size_ | kBorrowed;
    return list;
  }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_ & ~kBorrowed; }
  // True while the list lives in room it does not own.
  bool borrowed() const { return (capacity_ & kBorrowed) != 0; }
  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(size_t count) {
    if (count > capacity()) MoveTo(count);
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity()) Grow();
    T* slot = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void push_back(const T& value) { emplace_back(value); }
  // Inserts before position; returns the inserted element.
  T* insert(T* position, T&& value) {
    const size_t index = static_cast<size_t>(position - data_);
    if (index == size_) return &emplace_back(std::move(value));
    // The last element moves into a new slot at the end, the ones after
    // the position one step on, and the value into the position: one move
    // per element (a rotation would swap each).
    if (size_ == capacity()) Grow();  // before the element is taken from the list
    ::new (static_cast<void*>(data_ + size_)) T(std::move(data_[size_ - 1]));
    ++size_;
    std::move_backward(data_ + index, data_ + size_ - 2, data_ + size_ - 1);
    data_[index] = std::move(value);
    return data_ + index;
  }
  // Erases the element at position; returns the element after it.
  T* erase(T* position) {
    std::move(position + 1, end(), position);
    --size_;
    std::destroy_at(data_ + size_);
    return position;
  }
  // Destroys every element; the storage stays.
  void clear() {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }
  void swap(ArenaList& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  static constexpr uint32_t kBorrowed = uint32_t{1} << 31;

  static uint32_t CheckedCount(size_t count) {
    if (count >= kBorrowed) throw std::bad_alloc();
    return static_cast<uint32_t>(count);
  }
  void Grow() {
    // Lists start at four (nearly every container would otherwise pass
    // through one and two) and double from there.
    MoveTo(std::max<size_t>(4, 2 * static_cast<size_t>(size_)));
  }
  void MoveTo(size_t count) {
    const uint32_t capacity = CheckedCount(count);
    T* fresh = static_cast<T*>(::operator new(sizeof(T) * capacity));
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    if (Owned()) ::operator delete(static_cast<void*>(data_));
    data_ = fresh;
    capacity_ = capacity;
  }
  bool Owned() const { return data_ != nullptr && (capacity_ & kBorrowed) == 0; }
  void Destroy() {
    std::destroy(data_, data_ + size_);
    if (Owned()) ::operator delete(static_cast<void*>(data_));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  uint32_t size_ = 0;
  // The element room; kBorrowed set when the room is not the list's.
  uint32_t capacity_ = 0;
};

}  // namespace Quorvel::internal
