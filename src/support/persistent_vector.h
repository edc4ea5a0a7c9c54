// A vector with structural sharing: a 32-way trie whose nodes carry a reference count.
// Copying the vector copies one pointer; a change through a copy duplicates only the
// nodes on the path to the changed element that are still shared, so after one copy the
// first update pays for one path (one node per level) and later updates to the same
// chunks pay nothing extra. The allocation tracker copies its per-callstack usage list
// at every new memory peak and relies on this to keep that copy cheap.
//
// Reference counts are plain integers: a vector and its copies belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "support/failure.h"

namespace quillbeam::support {

template <class T>
class PersistentVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                "elements are copied bytewise between shared chunks");

  static constexpr unsigned kBits = 5;
  static constexpr std::size_t kWidth = std::size_t{1} << kBits;
  static constexpr std::size_t kMask = kWidth - 1;

  struct Node {
    std::size_t refs = 1;
  };
  struct Leaf : Node {
    T values[kWidth]{};
  };
  struct Branch : Node {
    Node* children[kWidth]{};
  };

 public:
  PersistentVector() = default;
  // `count` default-valued elements.
  explicit PersistentVector(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) push_back(T{});
  }
  PersistentVector(const PersistentVector& other) noexcept
      : root_(other.root_), shift_(other.shift_), size_(other.size_) {
    if (root_ != nullptr) ++root_->refs;
  }
  PersistentVector(PersistentVector&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)),
        shift_(std::exchange(other.shift_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  PersistentVector& operator=(const PersistentVector& other) noexcept {
    if (this != &other) {
      PersistentVector copy(other);
      swap(copy);
    }
    return *this;
  }
  PersistentVector& operator=(PersistentVector&& other) noexcept {
    if (this != &other) {
      PersistentVector taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~PersistentVector() { release(root_, shift_); }

  void swap(PersistentVector& other) noexcept {
    std::swap(root_, other.root_);
    std::swap(shift_, other.shift_);
    std::swap(size_, other.size_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const T& operator[](std::size_t index) const {
    QB_CHECKING_ASSERT(index < size_, "index {} out of bounds for length {}", index, size_);
    const Node* node = root_;
    for (unsigned shift = shift_; shift > 0; shift -= kBits) {
      node = static_cast<const Branch*>(node)->children[(index >> shift) & kMask];
    }
    return static_cast<const Leaf*>(node)->values[index & kMask];
  }

  const T& at(std::size_t index) const {
    QB_ASSERT(index < size_, "index {} out of bounds for length {}", index, size_);
    return (*this)[index];
  }

  // A writable element: unshares the nodes on its path first.
  T& mutable_at(std::size_t index) {
    QB_ASSERT(index < size_, "index {} out of bounds for length {}", index, size_);
    Node** slot = &root_;
    for (unsigned shift = shift_;; shift -= kBits) {
      Node* node = own(slot, shift);
      if (shift == 0) return static_cast<Leaf*>(node)->values[index & kMask];
      slot = &static_cast<Branch*>(node)->children[(index >> shift) & kMask];
    }
  }

  void set(std::size_t index, const T& value) { mutable_at(index) = value; }

  void push_back(const T& value) {
    if (root_ == nullptr) {
      root_ = new Leaf;
      shift_ = 0;
    } else if (size_ == (kWidth << shift_)) {
      // Full: the old root becomes the first child of a new, taller root.
      auto* branch = new Branch;
      branch->children[0] = root_;
      root_ = branch;
      shift_ += kBits;
    }
    std::size_t index = size_;
    Node** slot = &root_;
    for (unsigned shift = shift_;; shift -= kBits) {
      if (*slot == nullptr) {
        if (shift == 0) {
          *slot = new Leaf;
        } else {
          *slot = new Branch;
        }
      }
      Node* node = own(slot, shift);
      if (shift == 0) {
        static_cast<Leaf*>(node)->values[index & kMask] = value;
        break;
      }
      slot = &static_cast<Branch*>(node)->children[(index >> shift) & kMask];
    }
    ++size_;
  }

  // Calls f(index, value) for every element in index order.
  template <class F>
  void for_each(F&& f) const {
    if (root_ != nullptr) visit(root_, shift_, 0, f);
  }

  friend bool operator==(const PersistentVector& a, const PersistentVector& b) {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

  // Whether two vectors share their storage (for tests of the sharing itself).
  bool shares_root_with(const PersistentVector& other) const { return root_ != nullptr && root_ == other.root_; }

 private:
  // Makes *slot exclusively ours, copying it (and taking a reference on its children)
  // when another vector still shares it.
  static Node* own(Node** slot, unsigned shift) {
    Node* node = *slot;
    if (node->refs == 1) return node;
    Node* copy;
    if (shift == 0) {
      copy = new Leaf(*static_cast<Leaf*>(node));
    } else {
      auto* branch = new Branch(*static_cast<Branch*>(node));
      for (Node* child : branch->children) {
        if (child != nullptr) ++child->refs;
      }
      copy = branch;
    }
    copy->refs = 1;
    --node->refs;
    *slot = copy;
    return copy;
  }

  static void release(Node* node, unsigned shift) {
    if (node == nullptr || --node->refs != 0) return;
    if (shift == 0) {
      delete static_cast<Leaf*>(node);
      return;
    }
    auto* branch = static_cast<Branch*>(node);
    for (Node* child : branch->children) release(child, shift - kBits);
    delete branch;
  }

  template <class F>
  void visit(const Node* node, unsigned shift, std::size_t base, F& f) const {
    if (shift == 0) {
      const auto* leaf = static_cast<const Leaf*>(node);
      for (std::size_t i = 0; i < kWidth && base + i < size_; ++i) f(base + i, leaf->values[i]);
      return;
    }
    const auto* branch = static_cast<const Branch*>(node);
    for (std::size_t i = 0; i < kWidth; ++i) {
      if (branch->children[i] == nullptr) return;
      visit(branch->children[i], shift - kBits, base + (i << shift), f);
    }
  }

  Node* root_ = nullptr;
  unsigned shift_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quillbeam::support
