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

    oval_Array() : items(new T[5]), occupied(new char[5]) { std::memset(occupied, 0, 5); }

    oval_Array(const oval_Array& other)
        : step(other.step),
          count(other.count),
          capacity(other.capacity),
          lastIndex(other.lastIndex),
          items(new T[other.capacity]),
          occupied(new char[other.capacity]) {
        for (int i = 0; i < capacity; ++i) items[i] = other.items[i];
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

private:
    void grow() {
        const int newCapacity = capacity + step;
        // Both buffers are obtained before anything changes, so a failing
        // growth leaves the array as it was.
        T* newItems = new T[newCapacity];
        char* newFlags;
        try {
            newFlags = new char[newCapacity];
        } catch (...) {
            delete[] newItems;
            throw;
        }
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
