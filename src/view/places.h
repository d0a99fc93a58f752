#pragma once

#include <filesystem>

namespace varnhold::view {

// Where the panel finds its pictures: the program's read-only resources
// (the logo) and the home whose desktop entries name the apps' icons. Told
// by the program at start; where empty, a stand-in is drawn.
struct Places {
    std::filesystem::path resources;
    std::filesystem::path home;
};

} // namespace varnhold::view
