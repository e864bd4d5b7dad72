// One value per block, stored so that Python can view the values without a
// copy while the forest keeps changing them.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace orvex::binding {

// A view shares the storage and so follows every later change of a value.
// Growing while a view is alive moves the values to new storage first: the
// view keeps the old storage (valid, but no longer changed) and never sees
// memory freed under it.
template <class T>
class BlockColumn {
public:
    std::size_t size() const { return values_->size(); }
    T operator[](std::size_t i) const { return (*values_)[i]; }
    // i < size()
    void set(std::size_t i, T value) { (*values_)[i] = value; }

    // Appends fill(i) for every new index i until there are n values.
    template <class Fill>
    void grow(std::size_t n, Fill fill) {
        if (n <= size()) return;
        if (values_.use_count() > 1) values_ = std::make_shared<std::vector<T>>(*values_);
        for (std::size_t i = size(); i < n; ++i) values_->push_back(fill(i));
    }

    // The current storage, for a view that keeps it alive.
    std::shared_ptr<const std::vector<T>> share() const { return values_; }

private:
    std::shared_ptr<std::vector<T>> values_ = std::make_shared<std::vector<T>>();
};

}  // namespace orvex::binding
