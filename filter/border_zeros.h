// Large areas of exact zeros along an image's border: the fill outside the
// swath of a radar scene whose file carries no nodata value.
//
// A zero amplitude or intensity is no speckle value (speckle is positive
// almost surely), so a wide 4-connected area of exact zeros that touches the
// border is a fill the file forgot to tag, and the filter would smear its
// edge into the scene. BorderZeros finds such areas as the rows go by, so a
// streamed run can ask while it reads: it keeps one row of labels and the
// components still open in it, never the image.
//
// An area counts when it touches the first or last row or column and holds
// at least largeArea(rows, cols) pixels; count() is the sum of their pixels.
#pragma once

#include <cstdint>
#include <vector>

class BorderZeros {
  public:
    BorderZeros(int rows, int cols);

    // The next `count` rows, in order, `cols` values each.
    void addRows(const double* values, int count);
    // The pixels of the large border areas of zeros; final once every row
    // has been added.
    std::int64_t count() const;

    // The fewest pixels of an area that counts: 1/1000 of the image and at
    // least 64, so that a few zero pixels in a corner say nothing.
    static std::int64_t largeArea(int rows, int cols);

  private:
    struct Component {
        int parent;
        std::int64_t pixels;
        bool border;
    };
    int find(int label);
    void join(int a, int b);
    // Components no longer open in the row just added are closed: the large
    // border ones are counted, and the labels are renumbered to the open ones.
    void closeRow();
    void finish();

    int rows_;
    int cols_;
    int row_ = 0;
    std::int64_t largeArea_;
    std::int64_t counted_ = 0;
    std::vector<int> labels_;  // the last row's labels, -1 for a non-zero pixel
    std::vector<Component> components_;
    bool finished_ = false;
};
