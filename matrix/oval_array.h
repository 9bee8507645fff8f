// oval_Array<T>: the small growable slot array of the system.
//
// A buffer of `capacity` slots with one occupancy flag per slot, filled front
// to back by append and grown by `step` (= 2) slots whenever it is full; the
// capacity starts at 5 and never shrinks. Occupied slots are always the
// prefix items[0 .. count-1], in order of appending.
#pragma once

#include <cstring>

template <typename T>
class oval_Array {
  public:
    int step = 2;
    int count = 0;
    int capacity = 5;
    int lastIndex = -1;
    T* items = nullptr;
    char* occupied = nullptr;

    oval_Array() : items(new T[5]) {
        occupied = newFlagsOrRelease(5, items);
        std::memset(occupied, 0, 5);
    }

    // Only the occupied slots are copied: the free ones hold nothing anyone
    // reads (for float they were never written).
    oval_Array(const oval_Array& other)
        : step(other.step),
          count(other.count),
          capacity(other.capacity),
          lastIndex(other.lastIndex),
          items(new T[other.capacity]) {
        occupied = newFlagsOrRelease(capacity, items);
        for (int i = 0; i < count; ++i) items[i] = other.items[i];
        std::memcpy(occupied, other.occupied, static_cast<std::size_t>(capacity));
    }

    // Array assignment: clear, then append every item of the source in order.
    oval_Array& operator=(const oval_Array& other) {
        if (&other == this) return *this;
        clear();
        for (int i = 0; i < other.count; ++i) append(other.items[i]);
        return *this;
    }

    ~oval_Array() {
        delete[] items;
        delete[] occupied;
    }

    // Stores `value` in the first free slot, growing by `step` slots when none
    // is free, and returns the slot index. The occupied slots are always a
    // prefix, so the first free slot is `count`: no flag scan is needed.
    int append(const T& value) {
        if (count == capacity) grow();
        const int i = count;
        items[i] = value;
        occupied[i] = 1;
        ++count;
        ++lastIndex;
        return i;
    }

    // Frees the occupied slots; buffers and capacity stay.
    void clear() {
        std::memset(occupied, 0, static_cast<std::size_t>(count));
        count = 0;
        lastIndex = -1;
    }

    // REQUIRES: 0 <= i < count.
    T& operator[](int i) { return items[i]; }
    const T& operator[](int i) const { return items[i]; }

    // Element-wise arithmetic, used by Matrix<oval_Array<float>>. Item i of a
    // result pairs item i of both operands; an empty array acts as zero.

    // Sum: as long as the longer operand, whose extra items are kept as they are.
    oval_Array operator+(const oval_Array& other) const {
        oval_Array result;
        const int common = count < other.count ? count : other.count;
        for (int i = 0; i < common; ++i) result.append(other.items[i] + items[i]);
        const oval_Array& longer = count > other.count ? *this : other;
        for (int i = common; i < longer.count; ++i) result.append(longer.items[i]);
        return result;
    }

    // Adds into the first min(count, other.count) items; appends nothing.
    oval_Array& operator+=(const oval_Array& other) {
        const int common = count < other.count ? count : other.count;
        for (int i = 0; i < common; ++i) items[i] = other.items[i] + items[i];
        return *this;
    }

    // Difference and product: as long as the shorter operand.
    oval_Array operator-(const oval_Array& other) const {
        oval_Array result;
        const int common = count < other.count ? count : other.count;
        for (int i = 0; i < common; ++i) result.append(items[i] - other.items[i]);
        return result;
    }

    oval_Array operator*(const oval_Array& other) const {
        oval_Array result;
        const int common = count < other.count ? count : other.count;
        for (int i = 0; i < common; ++i) result.append(other.items[i] * items[i]);
        return result;
    }

    // Every item divided in double precision, then stored as T again.
    oval_Array operator/(double divisor) const {
        oval_Array result;
        for (int i = 0; i < count; ++i)
            result.append(static_cast<T>(static_cast<double>(items[i]) / divisor));
        return result;
    }

    // Same items in the same order; capacities do not matter. A NaN item makes
    // the arrays unequal.
    bool operator==(const oval_Array& other) const {
        if (count != other.count) return false;
        for (int i = 0; i < count; ++i)
            if (!(items[i] == other.items[i])) return false;
        return true;
    }

    // Arrays are not ordered.
    bool operator<(const oval_Array&) const { return false; }
    bool operator>(const oval_Array&) const { return false; }

  private:
    // A flag buffer of n bytes; when it cannot be obtained, `itemsToRelease`
    // (obtained just before) is released so that nothing leaks.
    static char* newFlagsOrRelease(int n, T* itemsToRelease) {
        try {
            return new char[n];
        } catch (...) {
            delete[] itemsToRelease;
            throw;
        }
    }

    void grow() {
        const int newCapacity = capacity + step;
        // Both buffers are obtained before anything changes, so a failing
        // growth leaves the array as it was.
        T* newItems = new T[newCapacity];
        char* newFlags = newFlagsOrRelease(newCapacity, newItems);
        for (int i = 0; i < capacity; ++i) newItems[i] = items[i];
        std::memcpy(newFlags, occupied, static_cast<std::size_t>(capacity));
        std::memset(newFlags + capacity, 0, static_cast<std::size_t>(step));
        delete[] items;
        delete[] occupied;
        items = newItems;
        occupied = newFlags;
        capacity = newCapacity;
    }
};
