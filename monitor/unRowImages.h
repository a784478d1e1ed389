// unRowImages: the two 16 x 16 row images of the process list, drawn by the program.
//
// Image 0 (idle) is a listing: a light window frame with four short indented blue lines.
// Image 1 (executing) is a play symbol: a blue triangle pointing right. Both have an alpha
// channel and a transparent background. Needs a QGuiApplication for the icon.
#ifndef GW_MONITOR_UNROWIMAGES_H_
#define GW_MONITOR_UNROWIMAGES_H_

#include <QIcon>
#include <QImage>
#include <array>

namespace gw::monitor {

inline constexpr int kRowImageSize = 16;

[[nodiscard]] QImage DrawListingImage();
[[nodiscard]] QImage DrawPlayImage();

// Both images as icons, image 0 first (the window's image list).
[[nodiscard]] std::array<QIcon, 2> MakeRowIcons();

}  // namespace gw::monitor

#endif  // GW_MONITOR_UNROWIMAGES_H_
