#ifndef HOYMILES_HTTP_PLANT_PAGE_H
#define HOYMILES_HTTP_PLANT_PAGE_H

#include <string>

// The plant page (page/plant.html): one self-contained document with its
// style and script, which loads nothing from anywhere but this server.
// `control` shows the on/off switches and limit sliders.
std::string plantPageHtml(bool control);

#endif
