#pragma once
// Small values that several platform services share.
#include <cstdint>
#include <vector>

namespace platform {

using Pid = std::int32_t;
// The window server's number of a window.
using WindowNumber = std::uint32_t;

// Names one registration (an observer, an event monitor) so that it can be removed. 0 names nothing.
struct ObserverToken {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
    bool operator==(const ObserverToken&) const = default;
};

// A picture in memory: 32-bit ARGB pixels (alpha in the high byte, not premultiplied), rows from the
// top. Kept toolkit-free so that backends can fill it and the application can show it.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // width × height entries

    bool isEmpty() const { return width <= 0 || height <= 0; }
    static Image filled(int width, int height, std::uint32_t argb) {
        Image image;
        if (width <= 0 || height <= 0) return image;
        image.width = width;
        image.height = height;
        image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), argb);
        return image;
    }
    bool operator==(const Image&) const = default;
};

}  // namespace platform
