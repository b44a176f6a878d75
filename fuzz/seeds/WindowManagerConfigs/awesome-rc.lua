local awful = require("awful")
-- awful.mouse.snap.edge_enabled = true
awful.mouse.snap.edge_enabled = false
awful.mouse.snap.drag_to_tag_enabled = true
