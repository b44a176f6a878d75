#pragma once
// Dock geometry of the Dock tools: is the pointer near the Dock, where a panel beside a Dock item goes,
// and which Dock items get the numbers 1 to 9.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Support/Geometry.hpp"
#include "Support/Json.hpp"

namespace mirat::DockLayout {

// The side of the screen that holds the Dock.
enum class Edge { bottom, left, right };

SUPPORT_JSON_ENUM(Edge, {Edge::bottom, "bottom"}, {Edge::left, "left"}, {Edge::right, "right"})

std::string_view rawValue(Edge edge);
std::optional<Edge> edgeFromRawValue(std::string_view raw);

// Point and screen frame in top-left coordinates; only the coordinate across the Dock's edge is tested.
bool nearDock(Edge edge, support::Point point, const support::Rect& screenFrame, double margin);

// Bottom-left corner, in AppKit coordinates, of a panel shown beside a Dock item, kept inside the
// visible frame; when the panel is larger than the room the upper bound wins.
support::Point panelOrigin(Edge edge, const support::Size& panelSize, const support::Rect& itemFrame,
                           const support::Rect& visibleFrame, double gap);

template <class Item>
struct Numbered {
    std::int64_t number;
    Item item;
};

// The first nine items for which `matches` holds, numbered from 1 in their order. The predicate sees
// every item, also those after the ninth match.
template <class Item, class Predicate>
std::vector<Numbered<Item>> numbered(const std::vector<Item>& items, Predicate matches) {
    std::vector<const Item*> kept;
    for (const Item& item : items)
        if (matches(item)) kept.push_back(&item);
    std::vector<Numbered<Item>> result;
    for (std::size_t i = 0; i < kept.size() && i < 9; ++i)
        result.push_back({static_cast<std::int64_t>(i + 1), *kept[i]});
    return result;
}

}  // namespace mirat::DockLayout
