/*
 * Labels 4-connected areas of exact zeros row by row with a union-find, holding one row of labels
 * and the components that row still touches. addRows gives a zero pixel the label of its left or
 * upper neighbour and joins the two where they meet; closeRow then counts the large border areas
 * that ended and renumbers the rest. Rows must come in order from the top, as row_ alone tells
 * where the first and last lie; the last one leads to finish, which settles what is open.
 */
#include "filter/border_zeros.h"

#include <algorithm>

BorderZeros::BorderZeros(int rows, int cols)
    : rows_(std::max(rows, 0)),
      cols_(std::max(cols, 0)),
      largeArea_(largeArea(rows, cols)),
      labels_(static_cast<std::size_t>(std::max(cols, 0)), -1) {}

std::int64_t BorderZeros::largeArea(int rows, int cols) {
    // 64 bits keep a 50000 x 50000 image from overflowing: it gives 2500000, while 200 x 200 gives
    // 40 and is raised to 64.
    const std::int64_t pixels = static_cast<std::int64_t>(std::max(rows, 0)) * std::max(cols, 0);
    return std::max<std::int64_t>(64, pixels / 1000);
}

int BorderZeros::find(int label) {
    while (components_[label].parent != label) {
        // Halving keeps the paths short without a second walk.
        components_[label].parent = components_[components_[label].parent].parent;
        label = components_[label].parent;
    }
    return label;
}

void BorderZeros::join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The larger tree keeps its root, which keeps paths short. Only a root's pixels and border are
    // current, so both are folded into it.
    if (components_[a].pixels < components_[b].pixels) std::swap(a, b);
    components_[b].parent = a;
    components_[a].pixels += components_[b].pixels;
    components_[a].border = components_[a].border || components_[b].border;
}

void BorderZeros::addRows(const double* values, int count) {
    for (int r = 0; r < count && row_ < rows_; ++r, ++row_) {
        const double* row = values + static_cast<std::size_t>(r) * cols_;
        const bool borderRow = row_ == 0 || row_ == rows_ - 1;
        for (int c = 0; c < cols_; ++c) {
            if (row[c] != 0.0) {
                labels_[c] = -1;
                continue;
            }
            const int above = labels_[c];  // still the previous row's label
            const int left = c > 0 ? labels_[c - 1] : -1;
            int label;
            if (left >= 0) {
                label = left;
                // Count before joining: if both neighbours already share a root, join returns at
                // once and the pixel is still counted once.
                components_[find(label)].pixels += 1;
                if (above >= 0) join(label, above);
            } else if (above >= 0) {
                label = above;
                components_[find(label)].pixels += 1;
            } else {
                label = static_cast<int>(components_.size());
                components_.push_back({label, 1, false});
            }
            if (borderRow || c == 0 || c == cols_ - 1) components_[find(label)].border = true;
            labels_[c] = label;
        }
        closeRow();
    }
    if (row_ == rows_) finish();
}

void BorderZeros::closeRow() {
    // Renumber the open components 0..k-1; the others are closed for good.
    std::vector<int> renumbered(components_.size(), -1);
    std::vector<Component> open;
    for (int& label : labels_) {
        if (label < 0) continue;
        const int root = find(label);
        if (renumbered[root] < 0) {
            renumbered[root] = static_cast<int>(open.size());
            const int id = renumbered[root];
            open.push_back({id, components_[root].pixels, components_[root].border});
        }
        label = renumbered[root];
    }
    // A root that no label of this row reached can gain no more pixels, since the next row
    // connects only through this one. Entries that are not roots are skipped, their pixels being
    // in their root already.
    for (std::size_t k = 0; k < components_.size(); ++k) {
        const Component& c = components_[k];
        if (c.parent == static_cast<int>(k) && renumbered[k] < 0 && c.border &&
            c.pixels >= largeArea_)
            counted_ += c.pixels;
    }
    components_ = std::move(open);
}

void BorderZeros::finish() {
    if (finished_) return;
    finished_ = true;
    // The last row is border: every component still open touches it.
    for (const Component& c : components_)
        if (c.pixels >= largeArea_) counted_ += c.pixels;
    components_.clear();
    std::fill(labels_.begin(), labels_.end(), -1);
}

std::int64_t BorderZeros::count() const { return counted_; }
