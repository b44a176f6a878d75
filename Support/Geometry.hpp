#pragma once
// Points, sizes and rectangles in the platform's semantics (origin + size, doubles). Which way y grows
// depends on the coordinate space the caller is in; the operations here do not care.
#include <algorithm>
#include <cmath>

namespace support {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    Rect(Point o, Size s) : origin(o), size(s) {}

    // Equal when they cover the same area: compared after standardizing, and all null rectangles are equal.
    bool operator==(const Rect& r) const {
        if (null_ || r.null_) return null_ == r.null_;
        return minX() == r.minX() && minY() == r.minY() && width() == r.width() && height() == r.height();
    }

    // The same rectangle with a non-negative width and height.
    Rect standardized() const {
        if (null_) return *this;
        return Rect(minX(), minY(), width(), height());
    }

    // Rectangles with a negative size are treated as their standardized form.
    double minX() const { return std::min(origin.x, origin.x + size.width); }
    double maxX() const { return std::max(origin.x, origin.x + size.width); }
    double minY() const { return std::min(origin.y, origin.y + size.height); }
    double maxY() const { return std::max(origin.y, origin.y + size.height); }
    double midX() const { return minX() + width() * 0.5; }
    double midY() const { return minY() + height() * 0.5; }
    double width() const { return std::abs(size.width); }
    double height() const { return std::abs(size.height); }
    bool isEmpty() const { return size.width == 0 || size.height == 0; }
    bool isNull() const { return null_; }

    static Rect null() {
        Rect r(INFINITY, INFINITY, 0, 0);
        r.null_ = true;
        return r;
    }

    // A point on the min edges is inside, one on the max edges is not.
    bool contains(Point p) const {
        return !isEmpty() && !null_ && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    bool contains(const Rect& r) const {
        return !null_ && !r.null_ && !isEmpty() && r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() &&
               r.maxY() <= maxY();
    }
    // Empty intersections give the null rectangle.
    Rect intersection(const Rect& r) const {
        if (null_ || r.null_) return null();
        double x0 = std::max(minX(), r.minX()), x1 = std::min(maxX(), r.maxX());
        double y0 = std::max(minY(), r.minY()), y1 = std::min(maxY(), r.maxY());
        if (x0 >= x1 || y0 >= y1) return null();
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }
    bool intersects(const Rect& r) const { return !intersection(r).isNull(); }
    Rect unionWith(const Rect& r) const {
        if (null_) return r;
        if (r.null_) return *this;
        double x0 = std::min(minX(), r.minX()), x1 = std::max(maxX(), r.maxX());
        double y0 = std::min(minY(), r.minY()), y1 = std::max(maxY(), r.maxY());
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }
    // Moves each edge inwards by dx and dy (negative values grow the rectangle); the null rectangle
    // comes back when nothing is left.
    Rect insetBy(double dx, double dy) const {
        if (null_) return *this;
        Rect r(minX() + dx, minY() + dy, width() - 2 * dx, height() - 2 * dy);
        if (r.size.width < 0 || r.size.height < 0) return null();
        return r;
    }
    Rect grownBy(double d) const { return insetBy(-d, -d); }
    Rect offsetBy(double dx, double dy) const { return Rect(origin.x + dx, origin.y + dy, size.width, size.height); }

private:
    bool null_ = false;
};

}  // namespace support
