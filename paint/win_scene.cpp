#include "paint/win_scene.h"

namespace glimmer::paint {

WinScene WinScene::error(std::string text) {
    return WinScene{Text{std::move(text), TextStyle::Error, false, {}}};
}

WinScene WinScene::text(std::string text, bool running) {
    return WinScene{Text{std::move(text), TextStyle::Plain, running, {}}};
}

} // namespace glimmer::paint
